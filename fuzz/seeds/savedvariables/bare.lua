
GrimtallyDB = {
	["homeGuild"] = "Riverside",
	["homeFaction"] = "Horde",
}
