-- Bridge message helpers: fields are percent-encoded and joined by ",".
local M = {}

local function esc(s)
  return (tostring(s):gsub("[^%w%*%-%._ ]", function(c)
    return string.format("%%%02X", c:byte())
  end):gsub(" ", "+"))
end

local function unesc(s)
  s = s:gsub("+", " ")
  return (s:gsub("%%(%x%x)", function(h) return string.char(tonumber(h, 16)) end))
end

-- msg("@U", "udid") -> "%40U,udid"
function M.msg(...)
  local t = {}
  for i, v in ipairs({...}) do t[i] = esc(v) end
  return table.concat(t, ",")
end

-- split("%40R,preload,ok") -> {"@R", "preload", "ok"}
function M.split(text)
  local t = {}
  for field in (text .. ","):gmatch("([^,]*),") do t[#t + 1] = unesc(field) end
  return t
end

return M
