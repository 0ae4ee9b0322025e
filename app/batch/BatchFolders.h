#pragma once
// Folders of a batch compared as they lie on disk, so that a batch that empties its target never
// reaches its source.

#include <filesystem>
#include <string>
#include <system_error>

#include "CString.h"
#include "TextCodec.h"

namespace twk::batch {

// The folder's canonical path (links resolved as far as the folder exists), without a final
// separator.
inline std::filesystem::path canonicalFolder(const CString& folder) {
  std::error_code error;
  const std::filesystem::path native(twk::pathToNative(folder));
  std::filesystem::path p = std::filesystem::weakly_canonical(native, error);
  if (error) p = native.lexically_normal();
  std::wstring text = p.wstring();
  while (text.size() > 1 && text.back() == L'/') text.pop_back();
  return std::filesystem::path(text);
}

// Whether inner lies inside outer or is it.
inline bool withinFolder(const std::filesystem::path& inner, const std::filesystem::path& outer) {
  auto o = outer.begin(), i = inner.begin();
  for (; o != outer.end(); ++o, ++i)
    if (i == inner.end() || *i != *o) return false;
  return true;
}

// Whether the two folders are one, or one lies inside the other.
inline bool foldersOverlap(const CString& a, const CString& b) {
  const std::filesystem::path ca = canonicalFolder(a), cb = canonicalFolder(b);
  return withinFolder(ca, cb) || withinFolder(cb, ca);
}

}  // namespace twk::batch
