// The "@R" commands: the scripts run the resource check, start a game's downloads and poll its
// progress. Main thread only.
#include "bridge/ExLuaC.h"
#include "kiv/Log.h"
#include "kiv/ToString.h"
#include "update/ExResource.h"

namespace {

// Every progress text of the preload chain becomes one "@R","preload" event.
void PreloadProgress(std::string text) {
    ExLuaC::Get()->callLua({"@R", "preload", text});
}

}  // namespace

std::string ExLuaC::OnLuaResUpCall(const FieldList& fields) {
    if (fields.size() < 3) {
        Kiv::Log::Verbose(KIV_TAG, "error args for @R");
        return "error";
    }
    const int game = Kiv::ReadInt(fields[2]);
    const std::string& command = fields[1];
    if (command == "load") {
        ExResource::Get()->tryLoadGame(game);
        return "";
    }
    if (command == "get%")
        return Kiv::ToString<int>(ExResource::Get()->getGamePercent(game));
    if (command == "preload") {
        Kiv::Log::Verbose(KIV_TAG, "preload");
        ExResource::Get()->preload(&PreloadProgress);
        return "";
    }
    return "error call for @Rwith " + command;
}
