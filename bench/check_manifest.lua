-- lua5.4 bench/check_manifest.lua FILE.lua FILE.json
-- Recounts a generated file with the reader's filters, written again here in Lua, and
-- compares the counts with the generator's manifest. Exits 1 on any difference.
local file, manifestPath = arg[1], arg[2]
dofile(file)
local dbName = GrimtallyDB and "GrimtallyDB" or "EmberhollowDB"
local root = GrimtallyDB or EmberhollowDB

local function trim(s) return (s:gsub("^%s+", ""):gsub("%s+$", "")) end
local function text(v)
  if type(v) == "string" then return v end
  if type(v) == "number" then
    if v == math.floor(v) then return string.format("%d", v) end
    return tostring(v)
  end
  if type(v) == "boolean" then return tostring(v) end
  return ""
end
local function int(v)
  local n = type(v) == "number" and v or (type(v) == "string" and tonumber(trim(v)) or nil)
  if not n then return 0 end
  return math.floor(n)
end
local function firstNonEmpty(t, ...)
  for _, k in ipairs({...}) do
    local s = trim(text(t[k]))
    if s ~= "" then return s end
  end
  return ""
end
local function sortedKeys(t)
  local keys = {}
  if type(t) == "table" then
    for k in pairs(t) do if type(k) == "string" then keys[#keys + 1] = k end end
  end
  table.sort(keys)
  return keys
end
local function entries(t)
  local out = {}
  if type(t) == "table" then for _, v in pairs(t) do out[#out + 1] = v end end
  return out
end
local function cleanFaction(s)
  s = trim(text(s)):upper()
  if s == "A" or s == "ALLIANCE" then return "A" end
  if s == "H" or s == "HORDE" then return "H" end
  return ""
end
local function cleanGuild(s)
  s = trim(text(s))
  return s == "__legacy_guild__" and "" or s
end

local brackets = {[19] = true, [29] = true, [39] = true, [49] = true, [59] = true}
local bgs = {}
for _, c in ipairs({"WSG", "AB", "DI", "GGDG", "GDC", "KDS", "WG", "CDA", "BDA", "IOD", "IDD"}) do bgs[c] = true end
local function twink(row)
  local bg = text(row.bg)
  if bg == "" then bg = "WSG" end
  return brackets[int(row.bracket)] and bgs[trim(bg):upper()]
end

local achKeys = {}
for k in ([[first_game first_win hat_trick flawless butcher top_lobby lifeline wrecking_ball executioner
clean_sweep full_stack speed_demon dominating last_man tango_down game_over annihilation elimination veteran
centurion warmonger slayer on_fire untouchable decorated bounty_hunter clean_slate week_conqueror grand_marshal
bodyguard dispeller cleanse_master flag_defender blitz marathon iron_wall speed_runner race_champ rivalry_breaker
unstoppable_force turtle tortoise games_10 games_25 games_50 games_250 games_500 wins_10 wins_25 wins_50 wins_250
wins_1000 kb_50 kb_100 kb_250 kb_1000 kb_2500 hk_100 hk_500 hk_1000 hk_5000 hk_10000 kb_10_game kb_20_game
kb_30_game hk_40_game hk_75_game hk_125_game streak_5 streak_15 streak_35 mk_2 mk_3 mk_5 dmg_25k dmg_50k dmg_100k
heal_25k heal_50k heal_100k guardian_angel saint_10 dispels_50 first_cap caps_10 caps_25 caps_50 caps_100 rets_10
rets_50 bases_25 duo_win squad_10 squad_50 squad_100 fast_cap_60 win_streak_3 win_streak_15 mvp_25 s_grade_15
b29_first b29_vet b29_ab_win b29_ab_caps b29_slayer b39_first b39_vet b39_ab_win di_first di_vet di_flag di_bases
multi_bracket twink_geared twink_full twink_bis zero_death_mvp flag_lockdown cap_and_return b39_slayer
flag_fortress full_house]]):gmatch("%S+") do achKeys[k] = true end

local function partition(guild, faction, isRoot, isSolo, t)
  local p = {guild = guild, faction = faction, isRoot = isRoot, isSolo = isSolo, friendlyRows = 0,
             enemyRows = 0, skippedNonTwink = 0, players = 0, enemyPlayers = 0, profiles = 0, duels = 0, makgoras = 0}
  local owners, enemies = {}, {}
  local records = type(t.records) == "table" and t.records or {}
  for _, key in ipairs(sortedKeys(records)) do
    for _, row in ipairs(entries(records[key])) do
      if type(row) == "table" then
        if not twink(row) then
          p.skippedNonTwink = p.skippedNonTwink + 1
        else
          local owner = trim(text(row.owner))
          if owner == "" then owner = trim(key) end
          if owner ~= "" then
            owners[owner] = true
            p.friendlyRows = p.friendlyRows + 1
          end
        end
      end
    end
  end
  local foes = type(t.foes) == "table" and t.foes or {}
  for _, key in ipairs(sortedKeys(foes)) do
    for _, row in ipairs(entries(foes[key])) do
      if type(row) == "table" and twink(row) then
        local name = trim(text(row.name))
        if name == "" then name = trim(key) end
        if utf8.len(name) >= 2 then
          enemies[name] = true
          p.enemyRows = p.enemyRows + 1
        end
      end
    end
  end
  for _ in pairs(owners) do p.players = p.players + 1 end
  for _ in pairs(enemies) do p.enemyPlayers = p.enemyPlayers + 1 end

  local names = {}
  for _, src in ipairs({t.profiles, t.armory, t.achv}) do
    for _, k in ipairs(sortedKeys(src)) do names[k] = true end
  end
  for name in pairs(names) do
    local function tab(src) return type(src) == "table" and type(src[name]) == "table" and src[name] or nil end
    local prof, arm, ach = tab(t.profiles), tab(t.armory), tab(t.achv)
    local earned = false
    if ach then
      for k, v in pairs(ach) do
        if type(k) == "string" and achKeys[k] and v ~= nil and v ~= false and (type(v) ~= "number" or v > 0) then
          earned = true
        end
      end
    end
    if prof or arm or (ach and earned) then p.profiles = p.profiles + 1 end
  end

  local function records_of(list, extra)
    local out = {}
    for _, e in ipairs(entries(list)) do
      if type(e) == "table" then
        local isRecord = false
        for _, k in ipairs(extra) do if text(e[k]) ~= "" then isRecord = true end end
        if isRecord then out[#out + 1] = e else
          for _, r in ipairs(entries(e)) do if type(r) == "table" then out[#out + 1] = r end end
        end
      end
    end
    return out
  end
  if type(t.duels) == "table" then
    for _, d in ipairs(records_of(t.duels, {"w", "l", "winner", "loser"})) do
      if firstNonEmpty(d, "w", "winner") ~= "" and firstNonEmpty(d, "l", "loser") ~= "" then p.duels = p.duels + 1 end
    end
  end
  if type(t.makgoras) == "table" then
    for _, m in ipairs(records_of(t.makgoras, {"w", "l", "winner", "loser", "winnerName", "loserName"})) do
      local ok = firstNonEmpty(m, "w", "winner", "winnerName") ~= "" and firstNonEmpty(m, "l", "loser", "loserName") ~= ""
      local wl, ll = int(m.wLvl), int(m.lLvl)
      ok = ok and wl < 60 and ll < 60
      local b = int(m.bracket)
      if ok and b >= 60 then ok = false end
      if ok and b == 0 then
        local wb, lb = int(m.wBr), int(m.lBr)
        if wb == 0 and wl >= 10 then wb = wl // 10 * 10 + 9 end
        if lb == 0 and ll >= 10 then lb = ll // 10 * 10 + 9 end
        if wb >= 60 or lb >= 60 then ok = false end
        b = (wb >= 1 and wb == lb) and wb or 0
      end
      if ok and b >= 1 and not brackets[b] then ok = false end
      if ok then p.makgoras = p.makgoras + 1 end
    end
  end
  return p
end

local function hasRecords(p) return p.friendlyRows + p.enemyRows + p.profiles + p.duels + p.makgoras > 0 end
local function inferFaction(t)
  for _, k in ipairs(sortedKeys(t.armory)) do
    local a = t.armory[k]
    if type(a) == "table" and cleanFaction(a.faction) ~= "" then return cleanFaction(a.faction) end
  end
  return ""
end

local rootFaction = cleanFaction(root.homeFaction)
local got = {partition(cleanGuild(root.homeGuild), rootFaction, true, false, root)}
for _, key in ipairs(sortedKeys(root.byGuild)) do
  local t = root.byGuild[key]
  if key ~= "__legacy_guild__" and type(t) == "table" then
    local f = cleanFaction(t.homeFaction)
    if f == "" then f = inferFaction(t) end
    local p = partition(cleanGuild(key), f, false, false, t)
    if hasRecords(p) then got[#got + 1] = p end
  end
end
for _, key in ipairs(sortedKeys(root.solo)) do
  local t = root.solo[key]
  if type(t) == "table" then
    local f = cleanFaction(t.homeFaction)
    if f == "" then f = inferFaction(t) end
    if f == "" then f = rootFaction end
    local g = cleanGuild(t.homeGuild)
    if g == "" then g = "Unclaimed / Scoreboard" end
    local p = partition(g, f, false, true, t)
    if hasRecords(p) then got[#got + 1] = p end
  end
end

local categories = {bis = 1, gear = 1, ["gear score"] = 1, ["bis/gear score"] = 1, ["bis / gear score"] = 1,
  bug = 1, bugs = 1, ["bug report"] = 1, elo = 1, rating = 1, ratings = 1, leaderboard = 1, idea = 1, feature = 1,
  suggestion = 1, ["feature idea"] = 1, ["feature request"] = 1, duel = 1, duels = 1, makgora = 1, ["mak'gora"] = 1,
  queue = 1, queues = 1, ["queue night"] = 1, ["queue nights"] = 1}
local function category(s)
  s = trim(text(s)):lower()
  if categories[s] then return true end
  for _, w in ipairs({"bis", "gear", "queue", "feature", "idea", "bug", "duel", "mak", "rating"}) do
    if s:find(w, 1, true) then return true end
  end
  return false
end
local notes = 0
if type(root.feedbackQueue) == "table" then
  for _, n in ipairs(entries(root.feedbackQueue)) do
    if type(n) == "table" and trim(text(n.message)) ~= "" and category(n.category) then notes = notes + 1 end
  end
end
local uploader = sortedKeys(root.armory)[1] or sortedKeys(root.charGuild)[1] or ""

-- The manifest is flat JSON written by the generator; read the fields it has.
local json = io.open(manifestPath, "rb"):read("a")
local want = {}
for obj in json:gmatch("%b{}", json:find('"partitions"')) do
  local p = {}
  for k, v in obj:gmatch('"(%w+)": ([^,\n}]+)') do
    if v == "true" or v == "false" then
      p[k] = v == "true"
    else
      p[k] = v:match('^"(.*)"$') or tonumber(v)
    end
  end
  want[#want + 1] = p
end
local bad = 0
local function expect(what, a, b)
  if a ~= b then
    print(string.format("MISMATCH %s: counted %s, manifest %s", what, tostring(a), tostring(b)))
    bad = bad + 1
  end
end
expect("dbName", dbName, json:match('"dbName": "([^"]*)"'))
expect("uploader", trim(uploader), json:match('"uploader": "([^"]*)"'))
expect("feedbackNotes", notes, tonumber(json:match('"feedbackNotes": (%d+)')))
expect("partitions", #got, #want)
for i = 1, math.min(#got, #want) do
  for _, k in ipairs({"guild", "faction", "isRoot", "isSolo", "friendlyRows", "enemyRows", "skippedNonTwink",
                      "players", "enemyPlayers", "profiles", "duels", "makgoras"}) do
    expect("partition " .. i .. " " .. k, got[i][k], want[i][k])
  end
end
print(bad == 0 and ("manifest agrees: " .. #got .. " partitions") or (bad .. " differences"))
os.exit(bad == 0 and 0 or 1)
