// A Windows program for the tests, run under Wine: "--code-page" prints the
// ANSI code page; otherwise it makes an empty file in the working directory
// for each argument, a name's bytes in hex, through CreateFileA: the name as
// the ANSI code page spells it, as the program's renames through MoveFileA
// spelled their new names.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--code-page") == 0) {
    std::printf("%u\n", GetACP());
    return 0;
  }
  int status = 0;
  for (int i = 1; i < argc; ++i) {
    std::string name;
    for (const char* hex = argv[i]; hex[0] != '\0' && hex[1] != '\0'; hex += 2) {
      name += static_cast<char>(std::stoi(std::string(hex, 2), nullptr, 16));
    }
    const HANDLE file = CreateFileA(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
      std::fprintf(stderr, "CreateFileA failed for %s: %lu\n", argv[i], GetLastError());
      status = 1;
      continue;
    }
    CloseHandle(file);
  }
  return status;
}
