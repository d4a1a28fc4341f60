// Parsing of JSON that comes from a file or the network. Any thread (no shared state); the caller
// owns the document.
#pragma once

#include <rapidjson/fwd.h>

#include <cstddef>

namespace Kiv {

// Parses `text` into `doc` without recursion, so that no depth of nesting can exhaust the stack.
// It accepts and refuses exactly the texts the recursive parser does, and a refused text leaves
// the same error code and offset in `doc` (doc->HasParseError()). The text ends after `size`
// bytes or, in the second form, at its first NUL.
void ParseJson(rapidjson::Document* doc, const char* text, size_t size);
void ParseJson(rapidjson::Document* doc, const char* text);

}  // namespace Kiv
