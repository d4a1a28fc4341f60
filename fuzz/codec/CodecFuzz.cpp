// Invariants of the bridge message codec over arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "bridge/ExLuaC.h"
#include "kiv/URLEncoder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string bytes(reinterpret_cast<const char*>(data), size);

    // Decoding an encoding gives the bytes back, in both digit cases.
    for (const std::string& enc :
         {Kiv::URLEncoder::Encode<true>(data, size), Kiv::URLEncoder::Encode<false>(data, size)}) {
        auto back = Kiv::URLEncoder::Decode(enc.data(), enc.size());
        if (std::string(back.begin(), back.end()) != bytes)
            std::abort();
        if (enc.find(',') != std::string::npos || enc.find('\0') != std::string::npos)
            std::abort();
    }

    // Any text unpacks without failing, and packing its fields unpacks to the same fields.
    FieldList fields = ExLuaC::unpackCLMsg(bytes);
    if (fields.empty())
        std::abort();
    if (ExLuaC::unpackCLMsg(ExLuaC::packCLMsg(fields)) != fields)
        std::abort();

    // The dispatcher's decoding, which stops at the first zero byte, reads as cutting there,
    // splitting at the commas and decoding each part, with strings kept from the run before.
    static FieldList kept;
    const size_t used = Kiv::URLEncoder::DecodeFields(bytes.data(), bytes.size(), ',', '\0', &kept);
    const std::string cutAtZero = bytes.substr(0, bytes.find('\0'));
    if (used != cutAtZero.size())
        std::abort();
    FieldList parts(1);
    for (char c : cutAtZero) {
        if (c == ',')
            parts.emplace_back();
        else
            parts.back() += c;
    }
    for (auto& part : parts) {
        auto decoded = Kiv::URLEncoder::Decode(part.data(), part.size());
        part.assign(decoded.begin(), decoded.end());
    }
    if (kept != parts)
        std::abort();

    // A non-empty field list cut from the input at 0xFF bytes survives pack and unpack.
    FieldList cut(1);
    for (char c : bytes) {
        if (static_cast<uint8_t>(c) == 0xFF)
            cut.emplace_back();
        else
            cut.back() += c;
    }
    if (ExLuaC::unpackCLMsg(ExLuaC::packCLMsg(cut)) != cut)
        std::abort();
    return 0;
}
