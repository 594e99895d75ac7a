-- Wireshark dissector for the data reports of Halvoric's USB-to-RS232
-- bridge, as they appear in a capture of halvoric-cli, the window or
-- halvoric-vbridge (usbmon link layer), or in a bus capture of usbmon.
--
-- An output report (host to bridge) is a count byte and up to 7 data bytes.
-- An input report (bridge to host) of L bytes with its report ID (L - 1 on
-- the bus, which carries no report ID for this device) has a count byte:
-- 1 to L - 2 data bytes follow; 170 (0xAA) at L or above is the overflow
-- notice; L - 1 names one byte more than the report holds; any other count
-- at L or above is a bad report; 0 is an empty report.
--
-- The bridge is found by its vendor and product ID (preferences "Vendor ID"
-- and "Product ID", 1209:0b71 by default). Install: copy this file into
-- ~/.local/lib/wireshark/plugins/ (the Debian package puts it into
-- /usr/lib/x86_64-linux-gnu/wireshark/plugins/), or run
-- wireshark -X lua_script:halvoric.lua.

local bridge = Proto("halvoric", "Halvoric USB-to-RS232 bridge report")

local kinds = {
  [0] = "data",
  [1] = "empty report",
  [2] = "overflow notice",
  [3] = "bad report",
  [4] = "count one past the report",
}

local f = bridge.fields
f.direction = ProtoField.string("halvoric.direction", "Direction")
f.count = ProtoField.uint8("halvoric.count", "Count", base.DEC)
f.kind = ProtoField.uint8("halvoric.kind", "Kind", base.DEC, kinds)
f.data = ProtoField.bytes("halvoric.data", "Data bytes")
f.data_text = ProtoField.string("halvoric.data_text", "Data as text")
f.unused = ProtoField.bytes("halvoric.unused", "Bytes without meaning")

local e_overflow = ProtoExpert.new("halvoric.overflow", "The bridge's buffer overflowed",
                                   expert.group.RESPONSE_CODE, expert.severity.WARN)
local e_bad = ProtoExpert.new("halvoric.bad", "Bad report: the count is out of range",
                              expert.group.MALFORMED, expert.severity.ERROR)
local e_past = ProtoExpert.new("halvoric.past", "The count names one byte more than the report holds",
                               expert.group.MALFORMED, expert.severity.WARN)
bridge.experts = { e_overflow, e_bad, e_past }

bridge.prefs.vendor = Pref.uint("Vendor ID", 0x1209, "USB vendor ID of the bridge")
bridge.prefs.product = Pref.uint("Product ID", 0x0b71, "USB product ID of the bridge")

local endpoint_field = Field.new("usb.endpoint_address.direction")
local transfer_field = Field.new("usb.transfer_type")

local function printable(tvb)
  local s = {}
  for i = 0, tvb:len() - 1 do
    local b = tvb(i, 1):uint()
    s[#s + 1] = (b >= 0x20 and b < 0x7f) and string.char(b) or "."
  end
  return table.concat(s)
end

function bridge.dissector(tvb, pinfo, tree)
  local n = tvb:len()
  -- Only the interrupt transfers carry reports; the rest (descriptors,
  -- feature reports) is left to Wireshark's own USB and HID dissectors.
  local transfer = transfer_field()
  if n < 1 or transfer == nil or transfer.value ~= 1 then return 0 end
  local dir = endpoint_field()
  local input = dir ~= nil and dir.value == 1
  local t = tree:add(bridge, tvb(), "Halvoric bridge report")
  t:add(f.direction, input and "input (bridge to host)" or "output (host to bridge)")
  local count = tvb(0, 1):uint()
  t:add(f.count, tvb(0, 1))
  local length = n + 1 -- with the report ID, as the host counts it
  local kind
  local info
  if input then
    if count == 0 then
      kind, info = 1, "empty report"
    elseif count <= length - 2 then
      kind = 0
    elseif count == length - 1 then
      kind, info = 4, "count " .. count .. " names one byte more than the report holds"
    elseif count == 170 then
      kind, info = 2, "overflow notice"
    else
      kind, info = 3, "bad report, count " .. count
    end
  else
    if count <= math.min(7, n - 1) then kind = 0 else kind, info = 3, "bad report, count " .. count end
  end
  local k = t:add(f.kind, kind)
  k:set_generated()
  if kind == 0 and count > 0 then
    t:add(f.data, tvb(1, count))
    local text = t:add(f.data_text, tvb(1, count), printable(tvb(1, count)))
    text:set_generated()
    info = (input and "IN " or "OUT ") .. count .. " bytes: " .. tostring(tvb(1, count):bytes())
  elseif kind == 0 then
    info = (input and "IN" or "OUT") .. " 0 bytes"
  end
  local used = (kind == 0) and count + 1 or 1
  if used < n then t:add(f.unused, tvb(used, n - used)) end
  if kind == 2 then t:add_proto_expert_info(e_overflow) end
  if kind == 3 then t:add_proto_expert_info(e_bad) end
  if kind == 4 then t:add_proto_expert_info(e_past) end
  pinfo.cols.protocol = "HALVORIC"
  pinfo.cols.info = "Bridge " .. info
  return n
end

local registered = nil
local function register()
  local products = DissectorTable.get("usb.product")
  if registered ~= nil then products:remove(registered, bridge) end
  registered = bridge.prefs.vendor * 65536 + bridge.prefs.product
  products:add(registered, bridge)
end

function bridge.prefs_changed() register() end
register()
