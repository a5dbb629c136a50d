// Where the system offers no batched reads (Windows; Linux built without
// liburing), they are refused and the run reads one file at a time.
#include "platform/platform.h"

namespace platform {

FileReads* StartFileReads(Listing&, std::size_t, std::size_t) { return nullptr; }
void StartFileRead(FileReads&, std::size_t, const char*, std::uint8_t*) {}
std::size_t AwaitFileRead(FileReads&) { return 0; }
void EndFileReads(FileReads*) {}

}  // namespace platform
