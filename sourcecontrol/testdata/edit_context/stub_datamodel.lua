-- A stand-in for Studio's DataModel, enough for the edit-context wrapper: instances with
-- Name, ClassName, Parent and Source, GetDescendants, IsA("LuaSourceContainer"),
-- HttpService:JSONEncode through cjson, and a task.wait that counts its calls.
local cjson = require("cjson")

waits = 0
task = { wait = function() waits = waits + 1 end }

local Instance = {}
Instance.__index = function(self, key)
  if key == "Source" then
    local s = rawget(self, "_source")
    if s == "UNREADABLE" then error("The current thread cannot read 'Source'") end
    return s
  end
  if key == "Parent" then return rawget(self, "_parent") end
  return Instance[key]
end
Instance.__newindex = function(self, key, value)
  if key == "Source" then rawset(self, "_source", value)
  elseif key == "Parent" then
    local old = rawget(self, "_parent")
    if old then
      for i, c in ipairs(old._children) do
        if c == self then table.remove(old._children, i) break end
      end
    end
    rawset(self, "_parent", value)
    if value then table.insert(value._children, self) end
  else rawset(self, key, value) end
end

function Instance:IsA(class)
  if class == "LuaSourceContainer" then
    return self.ClassName == "Script" or self.ClassName == "LocalScript" or self.ClassName == "ModuleScript"
  end
  return self.ClassName == class
end

function Instance:GetDescendants()
  local out = {}
  local function walk(node)
    for _, c in ipairs(node._children) do
      table.insert(out, c)
      walk(c)
    end
  end
  walk(self)
  return out
end

function Instance:FindFirstChild(name)
  for _, c in ipairs(self._children) do
    if c.Name == name then return c end
  end
  return nil
end

function Instance:GetService(name)
  if name == "HttpService" then
    return { JSONEncode = function(_, v) return cjson.encode(v) end }
  end
  return self:FindFirstChild(name)
end

function new(class, name, parent, source)
  local inst = setmetatable({ _children = {}, ClassName = class, Name = name }, Instance)
  if source ~= nil then inst.Source = source end
  if parent then inst.Parent = parent end
  return inst
end

game = new("DataModel", "Game")
local workspace = new("Workspace", "Workspace", game)
new("Script", "Door", workspace, "print('door')")
new("Script", "Gone", workspace, "print('gone')")
new("LocalScript", "A b", workspace, "print('spaced')")
new("ModuleScript", "Locked", workspace, "UNREADABLE")
local bulk = new("Folder", "Bulk", workspace)
for i = 1, 600 do new("ModuleScript", "M" .. i, bulk, "return " .. i) end

-- Runs the wrapped program given as the first argument's file and prints its output.
local f = assert(io.open(arg[1], "rb"))
local program = f:read("*a")
f:close()
local chunk = assert(loadstring(program))
local ok, out = pcall(chunk)
if ok then
  io.write(out)
else
  io.write("ERROR:" .. tostring(out))
end
io.stderr:write("waits=" .. waits .. "\n")
