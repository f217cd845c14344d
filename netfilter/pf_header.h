#pragma once

#include "net/header_block.h"

namespace veltrisko {

// PFHeader: the header block of an HTTP object's stream 1, in the grammar of
// net/header_block.h (lines end at LF, folded lines continue a value, names
// looked up without regard to case, the first field of a name wins).
using PFHeader = net::HeaderBlock;

}  // namespace veltrisko
