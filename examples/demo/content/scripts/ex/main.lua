-- The demo game: a scene with a label and a sprite, the bridge's utility and resource commands,
-- a node timer and a sound. Each step says what it does through luaprint.
local util = require "ex.util"
local msg, split = util.msg, util.split

luaprint("demo: main script running")

-- Events from native code arrive here, keyed by their first two fields.
local handlers = {}
function ExCallLua(text)
  local f = split(text)
  local handler = handlers[(f[1] or "") .. "," .. (f[2] or "")]
  if handler then
    handler(f)
  else
    luaprint("demo: event " .. text)
  end
end

local scene = engine.newScene()
local width, height = engine.designSize()
local title = engine.newLabel("ExShell demo", "", 32)
title:setPosition(width / 2, height * 2 / 3)
scene:addChild(title)
local status = engine.newLabel("checking resources", "", 20)
status:setPosition(width / 2, height / 3)
scene:addChild(status)
engine.replaceScene(scene)

-- The game is up once its first scene is on screen: "ready" tells the shell so. With "lua_rollback"
-- on, scripts that never send it are rolled back at the next start. It does not wait for the
-- downloads below, so a device whose network fails mid-way keeps good scripts.
ex_node_scheduleOnce(scene, function()
  ExCallC(msg("@U", "ready"))
  luaprint("demo: ready sent")
end, 0, "ready")

luaprint("demo: device id " .. tostring(ExCallC(msg("@U", "udid"))))
handlers["@O,callback"] = function() luaprint("demo: event @O callback") end
luaprint("demo: own key replied " .. tostring(ExCallC(msg("demo", "hello"))))

-- One SDK round trip through "@T" (the host's stand-in echoes the request), then leave.
local function finish()
  handlers["@T,pay"] = function(f)
    luaprint("demo: SDK answered " .. tostring(f[3]))
    luaprint("demo: done")
    ExCallC(msg("@U", "exitApp"))
  end
  luaprint("demo: SDK request replied '" .. tostring(ExCallC(msg("@T", "pay", "42"))) .. "'")
end

-- One round trip to the game server, when the app package names one in ex/server.lua.
local function gameServer(after)
  local done = false
  local function once()
    if not done then
      done = true
      after()
    end
  end
  local found, address = pcall(require, "ex.server")
  if not found or type(address) ~= "string" then
    luaprint("demo: no game server configured")
    return once()
  end
  handlers["@S,recv"] = function(f)
    luaprint("demo: game server answered " .. f[3])
    ExCallC(msg("@S", "close"))
    once()
  end
  handlers["@S,break"] = function(f)
    luaprint("demo: game server connection broke: " .. tostring(f[3]))
    once()
  end
  local reply = ExCallC(msg("@S", "connect", address))
  if reply ~= "" then
    luaprint("demo: game server not reached: " .. tostring(reply))
    return once()
  end
  luaprint("demo: game server send replied '" .. tostring(ExCallC(msg("@S", "send", "hello, server"))) .. "'")
end

local function showLevel()
  status:setText("level 1 ready")
  local hero = engine.newSprite("common/hero.png")
  if hero then
    hero:setPosition(width / 2, height / 2)
    hero:setScale(4)
    scene:addChild(hero)
    luaprint("demo: sprite common/hero.png shown")
  end
  local id = ex_audio_playSound("common/beep.wav", false)
  luaprint("demo: sound common/beep.wav started as " .. tostring(id))
  ex_node_scheduleOnce(scene, function() gameServer(finish) end, 0.5, "server")
end

local function download()
  ExCallC(msg("@R", "load", "1"))
  ex_node_schedule(scene, function()
    local percent = ExCallC(msg("@R", "get%", "1"))
    luaprint("demo: game 1 download " .. percent .. "%")
    status:setText("downloading " .. percent .. "%")
    if percent == "100" then
      ex_node_unschedule(scene, "progress")
      showLevel()
    elseif percent == "-1" then
      ex_node_unschedule(scene, "progress")
      status:setText("download failed")
      luaprint("demo: download failed")
    end
  end, 0.1, "progress")
end

handlers["@R,preload"] = function(f)
  luaprint("demo: resource check " .. tostring(f[3]))
  if f[3] == "ok" then
    download()
  elseif f[3] == "error" then
    status:setText("resource check failed")
  end
end
ExCallC(msg("@R", "preload", "0"))
