/*
 * Hands out the one game runner and answers script calls that have no handler: the base interface
 * logs the fields, and MyInterface adds a call back into the scripts.
 */
#include "bridge/ExGame.h"

#include "bridge/ExLuaC.h"
#include "kiv/Log.h"

namespace {
// Constant-initialised, so the runner is usable before and during every static initialisation.
ExGameR g_runner;
}  // namespace

ExGame* ExGame::Get() {
    return &g_runner;
}

std::string ExInterface::onLuaCall(const std::vector<std::string>& fields) {
    Kiv::Log::Verbose(KIV_TAG, "-------");
    Kiv::Log::Verbose(KIV_TAG, "onLuaCall args count:%llu", static_cast<unsigned long long>(fields.size()));
    for (const auto& f : fields)
        Kiv::Log::Verbose(KIV_TAG, "###:%s", f.c_str());
    Kiv::Log::Verbose(KIV_TAG, "-------");
    return "OK";
}

std::string MyInterface::onLuaCall(const std::vector<std::string>& fields) {
    ExInterface::onLuaCall(fields);
    // Runs nested inside the script's own call, before that call receives "DEFAULT".
    ExLuaC::Get()->callLua({"@O", "callback"});
    return "DEFAULT";
}
