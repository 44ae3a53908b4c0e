
GrimtallyDB = {
["homeFaction"] = "Horde",
["foes"] = {
["李"] = {
{
["name"] = "李",
["dmg"] = 1.5e3,
},
},
},
}
