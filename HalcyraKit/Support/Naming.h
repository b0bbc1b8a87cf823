#pragma once

#include <set>
#include <string>
#include <string_view>

namespace hc {

// What no name of the drive holds, whoever chose it. The drive refuses a new
// name that breaks these rules (Streaming/DriveNames.cpp); names from outside
// are mapped to names that keep them: those from the service by
// Mirror/NameRepair.h, a sender's by RequestCrypto::cleanSenderName.

// NUL and the other control characters: U+0000 to U+001F, U+007F and U+0080
// to U+009F.
bool isControlCharacter(char32_t c);

// The bidirectional embedding, override and isolate controls (U+202A to
// U+202E, U+2066 to U+2069), which make a name read in another order than it
// is ("invoice<U+202E>fdp.exe" shows as "invoiceexe.pdf"). The directional
// marks (U+061C, U+200E, U+200F) are ordinary in right-to-left names, reorder
// nothing around them and are not among them.
bool isBidiControl(char32_t c);

// The names no item of the drive may have: ".Trashes" and ".Trash".
const std::set<std::string>& refusedItemNames();

// Whether `name` is one of refusedItemNames(), compared in NFC
// (case-sensitive).
bool isRefusedItemName(std::string_view name);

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
