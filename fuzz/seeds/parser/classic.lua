
GrimtallyDB = {
	["homeGuild"] = "Grimtally Elite",
	["records"] = {
		["Zéd"] = {
			{
				["bracket"] = 19,
				["bg"] = "WSG",
				["t"] = 1717000000,
				["won"] = true,
			}, -- [1]
		},
	},
}
