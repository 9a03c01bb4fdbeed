local __kavrino_http = game:GetService("HttpService")

local function __kavrino_path(__kavrino_inst)
  local __kavrino_parts = {}
  local __kavrino_node = __kavrino_inst
  while __kavrino_node ~= nil and __kavrino_node ~= game do
    local __kavrino_name = __kavrino_node.Name
    if string.match(__kavrino_name, "^[%a_][%w_]*$") then
      table.insert(__kavrino_parts, 1, "." .. __kavrino_name)
    else
      table.insert(__kavrino_parts, 1, "[" .. string.format("%q", __kavrino_name) .. "]")
    end
    __kavrino_node = __kavrino_node.Parent
  end
  return "game" .. table.concat(__kavrino_parts)
end

-- Snapshots run on the plugin's thread: pause now and then so Studio keeps rendering.
local function __kavrino_snapshot()
  local __kavrino_scripts = {}
  local __kavrino_count = 0
  local __kavrino_since = os.clock()
  for _, __kavrino_inst in ipairs(game:GetDescendants()) do
    if __kavrino_inst:IsA("LuaSourceContainer") then
      __kavrino_count = __kavrino_count + 1
      if __kavrino_count % 256 == 0 or os.clock() - __kavrino_since >= 0.004 then
        task.wait()
        __kavrino_since = os.clock()
      end
      local __kavrino_read, __kavrino_source = pcall(function()
        return __kavrino_inst.Source
      end)
      if __kavrino_read then
        local __kavrino_p = __kavrino_path(__kavrino_inst)
        __kavrino_scripts[__kavrino_p] = {
          path = __kavrino_p,
          name = __kavrino_inst.Name,
          className = __kavrino_inst.ClassName,
          source = __kavrino_source,
        }
      end
    end
  end
  return __kavrino_scripts
end

local __kavrino_before = __kavrino_snapshot()

local function __kavrino_command()
--[[KAVRINO_CODE]]
end

local __kavrino_ok, __kavrino_value = pcall(__kavrino_command)
local __kavrino_after = __kavrino_snapshot()

local __kavrino_changes = {}
for __kavrino_p, __kavrino_now in pairs(__kavrino_after) do
  local __kavrino_was = __kavrino_before[__kavrino_p]
  if __kavrino_was == nil or __kavrino_was.source ~= __kavrino_now.source then
    table.insert(__kavrino_changes, {
      path = __kavrino_p,
      name = __kavrino_now.name,
      className = __kavrino_now.className,
      originalContent = __kavrino_was ~= nil and __kavrino_was.source or "",
      editedContent = __kavrino_now.source,
    })
  end
end
for __kavrino_p, __kavrino_was in pairs(__kavrino_before) do
  if __kavrino_after[__kavrino_p] == nil then
    table.insert(__kavrino_changes, {
      path = __kavrino_p,
      name = __kavrino_was.name,
      className = __kavrino_was.className,
      originalContent = __kavrino_was.source,
      editedContent = "",
      deleted = true,
    })
  end
end

if not __kavrino_ok then
  error(__kavrino_value, 0)
end
local __kavrino_report = "\n" .. "--[[KAVRINO_MARKER]]" .. __kavrino_http:JSONEncode({ changes = __kavrino_changes })
if __kavrino_value == nil then
  return __kavrino_report
end
return tostring(__kavrino_value) .. __kavrino_report
