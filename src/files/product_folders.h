// The product's folders as a run acts on them, elevated or not: AppPath is
// resolved once to its final path (a link to it, or above it, is followed);
// "program" and "temp" must be real folders right under it, and are held open
// without sharing deletion from their check to the end of the run's work, so
// they cannot be renamed or swapped for a link meanwhile; and every product
// file in them is checked to be a plain file there before any is touched.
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
  // The folder was not there (or was no folder) when checked: nothing may be
  // done in it, since by now it might be a link.
  bool Missing(ProductFolder folder) const;
  // Each library of the set in the folder is absent, or a plain file (no
  // reparse point) whose final path is the folder's final path and its name.
  // ERROR_SUCCESS, or the code of the refusal, which has been reported.
  DWORD CheckFiles(ProductFolder folder) const;

 private:
  struct Held {
    plat::UniqueFile handle;
    bool missing = false;
    char16_t finalPath[kFinalPathCapacity] = {};
  };
  DWORD OpenFolder(ProductFolder folder);
  const Held& Of(ProductFolder folder) const { return folder == ProductFolder::Program ? program_ : temp_; }
  Held& Of(ProductFolder folder) { return folder == ProductFolder::Program ? program_ : temp_; }

  const char16_t* appPath_ = nullptr;
  Held appFolder_;
  Held program_;
  Held temp_;
};
