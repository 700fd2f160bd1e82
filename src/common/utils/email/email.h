// The dashboard's check of a mail address.
#pragma once

#include <string_view>

namespace qv::email {

// Whether text begins like a mail address: one or more ASCII letters,
// digits, "_" or "-", then "@", then one or more of those, then at least one
// pair of any character but a line end followed by one of those. Anything
// may follow, and the domain needs no dot: "a@bcd" and "a@b.c x" pass,
// "a@bc" and "a.b@cd" fail. Characters are UTF-8 sequences (a byte that
// begins none counts as one character).
bool CheckEmail(std::string_view text);

}  // namespace qv::email
