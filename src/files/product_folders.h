// The product's folders as a run acts on them, elevated or not: AppPath is
// read once and resolved once to its final path (a link to it, or above it,
// is followed); "program" and "temp" must be real folders right under it.
// All three are held open without sharing deletion from their check to the
// end of the run's work, so they cannot be renamed or swapped for a link
// meanwhile, and every path the run acts on is composed from their final
// paths: a later change of the AppPath value, or of a link at or above it,
// changes nothing the run does. Every product file in them is checked to be
// a plain file there before any is touched.
#pragma once

#include "common/product_layout.h"
#include "platform/handles.h"
#include "platform/win.h"

enum class ProductFolder { Program, Temp };

class ProductFolders {
 public:
  ProductFolders() = default;
  ProductFolders(const ProductFolders&) = delete;
  ProductFolders& operator=(const ProductFolders&) = delete;

  // Opens, checks and holds AppPath and both folders. ERROR_SUCCESS, or the
  // code of the refusal, which has been reported ("refused "<path>": ...").
  // No AppPath, or a missing folder, is no refusal: Missing() says so.
  DWORD Open(const char16_t* appPath);
  // The folder was not there (or was no folder) when checked, or AppPath was:
  // nothing may be done in it, since by now it might be a link.
  bool Missing(ProductFolder folder) const;
  // The path of name in the folder as checked and held (see
  // ComposeInFinalPath). False, with nothing composed, when the folder is
  // not held (ERROR_PATH_NOT_FOUND) or the path does not fit.
  bool Compose(ProductFolder folder, const char16_t* name, char16_t (&path)[kFinalPathCapacity]) const;
  // Each library of the set in the folder is absent, or a plain file (no
  // reparse point) whose final path is the folder's final path and its name.
  // ERROR_SUCCESS, or the code of the refusal, which has been reported.
  DWORD CheckFiles(ProductFolder folder) const;
  // The same for one name in the folder.
  DWORD CheckFile(ProductFolder folder, const char16_t* name) const;

 private:
  struct Held {
    plat::UniqueFile handle;
    bool missing = false;
    char16_t finalPath[kFinalPathCapacity] = {};
  };
  DWORD OpenFolder(ProductFolder folder);
  const Held& Of(ProductFolder folder) const { return folder == ProductFolder::Program ? program_ : temp_; }
  Held& Of(ProductFolder folder) { return folder == ProductFolder::Program ? program_ : temp_; }

  Held appFolder_;
  Held program_;
  Held temp_;
};
