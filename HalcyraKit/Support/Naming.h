#pragma once

#include <string>

namespace hc {

// The extension of a file name: the text after the last "." of its last path component; empty
// when that component has no ".", when its only "." is its first character (".profile"), or
// when it ends with "." ("notes.").
std::string pathExtension(const std::string& name);

// The name without its extension and the "." before it; the name unchanged when it has no
// extension (see pathExtension).
std::string deletingPathExtension(const std::string& name);

// The n-th free-name candidate: the name itself for n below 2, else the number goes before the
// extension ("Report.pdf", 2 gives "Report 2.pdf"; "archive.tar.gz", 3 gives "archive.tar 3.gz")
// or at the end when there is none ("Photos", 2 gives "Photos 2").
std::string numberedName(const std::string& name, long long n);

}  // namespace hc
