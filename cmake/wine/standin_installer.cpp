// Stand-in for the release installer in the Windows tests: records the arguments it was started
// with in "<its own path>.ran" (written aside, then moved into place, so a reader never sees half
// of it) and exits.

#include <windows.h>

#include <string>

int wmain(int argc, wchar_t** argv) {
    std::wstring self = argv[0];
    std::string line;
    for (int i = 1; i < argc; ++i) {
        if (i > 1) {
            line.push_back(' ');
        }
        for (const wchar_t* c = argv[i]; *c != L'\0'; ++c) {
            line.push_back(static_cast<char>(*c));
        }
    }
    const std::wstring aside = self + L".tmp";
    HANDLE file = CreateFileW(aside.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return 2;
    }
    DWORD written = 0;
    WriteFile(file, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
    CloseHandle(file);
    return MoveFileExW(aside.c_str(), (self + L".ran").c_str(), MOVEFILE_REPLACE_EXISTING) ? 0 : 3;
}
