
GrimtallyDB = {
	["byGuild"] = {
		[" Order of Zéd "] = {
			["achv"] = {
				["Аняwyn3180"] = {
					["first_game"] = false,
					["games_10"] = 0,
					["made_up"] = 1,
				},
				["李roo3934"] = {
					["first_win"] = true,
					["no_such_key"] = true,
				},
			},
			["armory"] = {
				["Dûrbolt5458"] = {
					["bracket"] = 49,
					["class"] = "WARLOCK",
					["faction"] = "alliance",
					["level"] = 49,
					["role"] = "DAMAGE",
					["slots"] = {
						[1] = {
							["grade"] = "A",
							["itemId"] = 13538,
							["itemName"] = "Lord Alexander's Battle Axe",
							["quality"] = 4,
							["slotId"] = 1,
							["slotName"] = "Slot1",
						},
						[2] = {
							["itemId"] = 3247,
							["itemName"] = "Fiery War Axe",
							["quality"] = 1,
							["slotId"] = 2,
							["slotName"] = "Slot2",
						},
					},
					["specName"] = "Arms",
					["specTree"] = "1",
					["twinkScore"] = 328,
					["twinkTier"] = "A",
				},
				["Östenroe5895"] = {
					["bracket"] = 29,
					["class"] = "WARRIOR",
					["faction"] = "alliance",
					["level"] = 49,
					["role"] = "DAMAGE",
					["slots"] = {
						[1] = {
							["itemId"] = 16793,
							["itemName"] = "Staff of Jordan",
							["quality"] = 1,
							["slotId"] = 1,
							["slotName"] = "Slot1",
						},
						[2] = {
							["itemId"] = 13709,
							["itemName"] = "Lord Alexander's Battle Axe",
							["quality"] = 4,
							["slotId"] = 2,
							["slotName"] = "Slot2",
						},
					},
					["specName"] = "Arms",
					["specTree"] = "1",
					["twinkScore"] = 207,
					["twinkTier"] = "B",
				},
			},
			["duels"] = {
				[1] = {
					["confirmed"] = false,
					["did"] = "d449521651",
					["dur"] = 107,
					["lCls"] = "PRIEST",
					["lFac"] = "horde",
					["lLvl"] = 20,
					["method"] = "",
					["t"] = 1702060693,
					["w"] = "Östenroe5895",
					["wCls"] = "druid",
					["wFac"] = "Alliance",
					["wLvl"] = 44,
					["witnesses"] = {
						["Kaelrica5024"] = true,
						["Östenroe5895"] = true,
					},
					["zone"] = "Stranglethorn Vale",
				},
				[2] = {
					["confirmed"] = false,
					["did"] = "d109390983",
					["dur"] = 31,
					["l"] = "Kaelrica5024",
					["lCls"] = "WARLOCK",
					["lFac"] = "horde",
					["lLvl"] = 45,
					["method"] = "ko",
					["t"] = 1729931266,
					["w"] = "Östenroe5895",
					["wCls"] = "mage",
					["wFac"] = "Alliance",
					["wLvl"] = 23,
					["witnesses"] = {
						["Kaelrica5024"] = true,
						["Östenroe5895"] = true,