#include "kiv/Json.h"

#include <rapidjson/document.h>

#include <cstring>

namespace Kiv {

namespace {

// The iterative parser reports a root that starts with "]", "}", "," or ":" as an empty document,
// where the recursive one reports an invalid value at the same place. The recursive parser refuses
// such a text at its first token, before any nesting, so a second parse costs nothing and brings
// back the report every caller has always shown.
void MatchRecursiveReport(rapidjson::Document* doc, const char* text, size_t size) {
    if (doc->GetParseError() != rapidjson::kParseErrorDocumentEmpty)
        return;
    const size_t at = doc->GetErrorOffset();
    if (at < size && text[at] != '\0')
        doc->Parse(text, size);
}

}  // namespace

void ParseJson(rapidjson::Document* doc, const char* text, size_t size) {
    doc->Parse<rapidjson::kParseIterativeFlag>(text, size);
    MatchRecursiveReport(doc, text, size);
}

void ParseJson(rapidjson::Document* doc, const char* text) {
    ParseJson(doc, text, std::strlen(text));
}

}  // namespace Kiv
