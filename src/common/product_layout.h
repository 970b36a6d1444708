// The product as it lies on disk, and the capacities of what the tool
// composes from it. Under AppPath, "program" holds the program, its type
// library and the installed libraries; the installer stages new libraries in
// "temp" for the tool to move over them.
#pragma once

#include <string>

inline constexpr char16_t kProgramFolderName[] = u"program";
inline constexpr char16_t kStagedFolderName[] = u"temp";

inline constexpr char16_t kProgramFileName[] = u"Corvane.exe";
inline constexpr char16_t kTypeLibraryFileName[] = u"Corvane.tlb";
// Its presence in "program" is what makes an installation.
inline constexpr char16_t kCoreLibraryName[] = u"corvcore.dll";
inline constexpr char16_t kLongestLibraryName[] = u"vcruntime140_1.dll";

// The libraries of one build, in the order a pass moves or deletes them.
inline constexpr int kLibraryCount = 13;
inline constexpr const char16_t* kLibraryNames[kLibraryCount] = {
    kCoreLibraryName, u"concrt140.dll",    u"xlat040c.dll",     u"xlat0407.dll", u"xlat0409.dll",
    u"xlat0414.dll",  u"xlat0416.dll",     u"xlat0419.dll",     u"xlat0804.dll", u"xlat0816.dll",
    u"msvcp140.dll",  u"vcruntime140.dll", kLongestLibraryName,
};

// A path the tool composes under AppPath, "<AppPath>\<folder>\<file>", its
// NUL included: the usual limit of a path.
inline constexpr int kProductPathCapacity = 260;
// AppPath as read from the registry, its NUL included.
inline constexpr int kAppPathCapacity = 260;
// The characters an AppPath may have: "<AppPath>\program\vcruntime140_1.dll",
// the longest path under it, then just fits kProductPathCapacity. Every path
// of the installation must fit, or the library set would be replaced or
// deleted only in part.
inline constexpr int kLongestAppPath = kProductPathCapacity - 1 -
                                       static_cast<int>(std::char_traits<char16_t>::length(u"\\") +
                                                        std::char_traits<char16_t>::length(kProgramFolderName) +
                                                        std::char_traits<char16_t>::length(u"\\") +
                                                        std::char_traits<char16_t>::length(kLongestLibraryName));
// A final path the system gives for an open handle ("\\?\C:\..."), and a
// full path it completes.
inline constexpr int kFinalPathCapacity = 1024;
// A path the shell integration registers: the core library's and the
// program's, beside the loaded modules.
inline constexpr int kShellRegisteredPathCapacity = 260;
// A path the automation server's registration writes: the server and its
// type library beside it.
inline constexpr int kServerPathCapacity = 1024;

namespace product_layout_detail {
constexpr bool IsLongestLibraryName() {
  for (const char16_t* name : kLibraryNames)
    if (std::char_traits<char16_t>::length(name) > std::char_traits<char16_t>::length(kLongestLibraryName))
      return false;
  return true;
}
static_assert(IsLongestLibraryName());
static_assert(std::char_traits<char16_t>::length(kProgramFolderName) >=
              std::char_traits<char16_t>::length(kStagedFolderName));
}  // namespace product_layout_detail
