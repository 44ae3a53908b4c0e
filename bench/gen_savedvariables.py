#!/usr/bin/env python3
"""Writes a realistic Grimtally SavedVariables file, deterministic for a seed.

  gen_savedvariables.py --out FILE (--size-mb N | --small) [--style classic|flat] [--seed S]
                        [--manifest FILE.json] [--db GrimtallyDB|EmberhollowDB]
                        [--unused-share F]

Styles: `classic` (tabs, `["key"] = value,`, `-- [n]` after list items, LF) and `flat`
(no indentation, no `-- [n]`, CRLF). Both start with a blank line, as the game writes them.

The manifest holds what the reader must find:
  {"dbName", "uploader", "feedbackNotes",
   "partitions": [{"guild", "faction", "isRoot", "isSolo", "friendlyRows", "enemyRows",
                   "skippedNonTwink", "players", "enemyPlayers", "profiles", "duels",
                   "makgoras"}, ...]}
Partitions are listed as the reader returns them: root, then byGuild in key byte order, then
solo in key byte order; byGuild entries the reader leaves out (`__legacy_guild__`, a guild
with no records) are not listed. Every row meant to be kept is plainly valid, and every row
meant to be dropped breaks exactly one rule, so the counts are certain.
"""

import argparse
import json
import random
import sys

VALID_BRACKETS = [19, 29, 39, 49, 59]
BG_CODES = ["WSG", "AB", "DI", "GGDG", "GDC", "KDS", "WG", "CDA", "BDA", "IOD", "IDD"]
UNKNOWN_BGS = ["AV", "EOTS", "SM", "TK"]
BAD_BRACKETS = [60, 70, 25, 44, 10]
EVENT_KINDS = ["PICK", "DROP", "RET", "CAP", "ASSAULT", "DEFEND", "CLAIM", "SPREE"]
CLASSES = ["WARRIOR", "PALADIN", "HUNTER", "ROGUE", "PRIEST", "SHAMAN", "MAGE", "WARLOCK", "DRUID"]
ACH_KEYS = ["first_game", "first_win", "hat_trick", "flawless", "butcher", "games_10", "wins_10",
            "kb_50", "hk_100", "b29_first", "twink_geared", "full_house"]
NAME_STARTS = ["Zéd", "Ærwyn", "Brann", "Tïnk", "Grim", "Östen", "Аня", "李", "Mor", "Kael",
               "Sylv", "Dûr", "Fen", "Rag", "Éowy", "Thal", "小", "Nyx"]
NAME_ENDS = ["", "a", "os", "ric", "wyn", "bolt", "nar", "龍", "ith", "ëa", "us", "ka", "ro"]
ZONES = ["Elwynn Forest", "Durotar", "Stranglethorn Vale", "Ashenvale", "Westfall", "The Barrens"]
GEAR = ["Blackstone Ring", "Thrash Blade", "Lord Alexander's Battle Axe", "Silver-linked Footguards",
        "Tunic of Westfall", "Berserker Bracers", "Fiery War Axe", "Staff of Jordan"]


def fmt_float(x):
    text = repr(float(x))
    return text[:-2] if text.endswith(".0") else text


def lua_string(s):
    out = ['"']
    for ch in s:
        if ch == '"':
            out.append('\\"')
        elif ch == "\\":
            out.append("\\\\")
        elif ch == "\n":
            out.append("\\n")
        elif ch == "\r":
            out.append("\\r")
        elif ord(ch) < 32:
            out.append("\\%03d" % ord(ch))
        else:
            out.append(ch)
    out.append('"')
    return "".join(out)


class Writer:
    """Serialises Python values the way the game writes SavedVariables."""

    def __init__(self, style, rng):
        self.classic = style == "classic"
        self.nl = "\n" if self.classic else "\r\n"
        self.rng = rng

    def indent(self, depth):
        return "\t" * depth if self.classic else ""

    def key(self, k):
        if isinstance(k, int):
            return "[%d]" % k
        return "[" + lua_string(k) + "]"

    def value(self, v, depth, out):
        if v is True:
            out.append("true")
        elif v is False:
            out.append("false")
        elif v is None:
            out.append("nil")
        elif isinstance(v, int):
            out.append(str(v))
        elif isinstance(v, float):
            out.append(fmt_float(v))
        elif isinstance(v, str):
            out.append(lua_string(v))
        elif isinstance(v, dict):
            self.table(v, depth, out)
        elif isinstance(v, list):
            self.array(v, depth, out)
        else:
            raise TypeError(type(v))

    def table(self, d, depth, out):
        nl, ind = self.nl, self.indent(depth + 1)
        items = list(d.items())
        self.rng.shuffle(items)  # the game writes keys in hash order
        out.append("{" + nl)
        for k, v in items:
            out.append(ind + self.key(k) + " = ")
            self.value(v, depth + 1, out)
            out.append("," + nl)
        out.append(self.indent(depth) + "}")

    def array(self, items, depth, out):
        nl, ind = self.nl, self.indent(depth + 1)
        out.append("{" + nl)
        for i, v in enumerate(items, 1):
            out.append(ind)
            self.value(v, depth + 1, out)
            out.append(", -- [%d]%s" % (i, nl) if self.classic else "," + nl)
        out.append(self.indent(depth) + "}")

    def text(self, v, depth):
        out = []
        self.value(v, depth, out)
        return "".join(out)


def utf8_key(s):
    return s.encode("utf-8")


class Gen:
    def __init__(self, rng):
        self.rng = rng
        self.used = set()
        self.serial = 0

    def name(self):
        r = self.rng
        while True:
            n = r.choice(NAME_STARTS) + r.choice(NAME_ENDS)
            if r.random() < 0.7:
                n += r.choice(["", "a", "e", "o"]) + str(r.randint(1, 9999))
            if len(n) >= 2 and n not in self.used:  # one-letter names are no players
                self.used.add(n)
                return n

    def mid(self):
        self.serial += 1
        return "m%08x" % self.serial

    def events(self, names):
        r = self.rng
        ev = []
        for i in range(r.choice([0, 3, 8, 14, 33])):
            e = {"t": i * 7 + r.randint(0, 6), "k": r.choice(EVENT_KINDS), "w": r.choice(names)}
            if r.random() < 0.5:
                e["f"] = r.choice(["A", "H"])
            if r.random() < 0.3:
                e["d"] = "Silverwing flag room " * r.randint(1, 3)
            if r.random() < 0.05:
                e["k"] = "FLAG"  # not an event kind: skipped by the reader
            ev.append(e)
        return ev

    def scoreboard(self, row):
        r = self.rng
        for k in ("kb", "hk", "deaths", "caps", "rets", "assaults", "defends"):
            row[k] = r.randint(0, 40)
        row["dmg"] = r.randint(0, 250000)
        row["heal"] = r.randint(0, 180000)
        if r.random() < 0.8:
            row["pl"] = r.randint(0, 10)
        if r.random() < 0.8:
            row["pn"] = r.randint(0, 10)
        row["med"] = r.choice(["", "gold", "silver", "bronze"])

    def match_time(self):
        return 1_700_000_000 + self.rng.randint(0, 30_000_000)

    def friendly_row(self, owner, keep, names):
        r = self.rng
        bracket, bg = r.choice(VALID_BRACKETS), r.choice(BG_CODES)
        if not keep:
            if r.random() < 0.5:
                bracket = r.choice(BAD_BRACKETS)
            else:
                bg = r.choice(UNKNOWN_BGS)
        t = self.match_time()
        dur = r.randint(300, 1800)
        row = {"bracket": bracket, "t": t, "start": t - dur, "dur": dur, "class": r.choice(CLASSES)}
        roll = r.random()
        if roll < 0.05 and keep and bg == "WSG":
            pass  # no bg: the reader takes WSG
        elif roll < 0.1:
            row["bg"] = bg.lower()
        else:
            row["bg"] = bg
        if r.random() < 0.8:
            row["owner"] = owner
        if r.random() < 0.9:
            row["won"] = r.random() < 0.5
        self.scoreboard(row)
        for k in ("dtaken", "mk", "ks", "fcap", "bgd", "dsp"):
            row[k] = r.randint(0, 90000 if k == "dtaken" else 12)
        if r.random() < 0.7:
            row["mid"] = self.mid()
        row["party"] = ",".join(r.sample(names, min(3, len(names))))
        row["selfAuth"] = r.random() < 0.5
        row["reporter"] = r.choice(names)
        ev = self.events(names)
        if ev:
            row["ev"] = ev
        return row

    def enemy_row(self, name, keep):
        r = self.rng
        bracket, bg = r.choice(VALID_BRACKETS), r.choice(BG_CODES)
        if not keep:
            bracket = r.choice(BAD_BRACKETS)
        t = self.match_time()
        dur = r.randint(300, 1800)
        row = {"bracket": bracket, "bg": bg, "t": t, "start": t - dur, "dur": dur,
               "class": r.choice(CLASSES), "faction": r.choice(["Horde", "Alliance"])}
        if r.random() < 0.8:
            row["name"] = name
        if r.random() < 0.5:
            row["won"] = r.random() < 0.5
        self.scoreboard(row)
        if r.random() < 0.5:
            row["mid"] = self.mid()
        return row

    def slot(self, i):
        r = self.rng
        s = {"slotId": i, "slotName": "Slot%d" % i, "itemId": r.randint(1000, 25000),
             "itemName": r.choice(GEAR), "quality": r.randint(1, 4)}
        if r.random() < 0.3:
            s["enchant"] = "+%d Agility" % r.randint(3, 15)
        if r.random() < 0.3:
            s["grade"] = r.choice(["S", "A", "B"])
        return s

    def armory(self, faction):
        r = self.rng
        a = {"level": r.choice(VALID_BRACKETS), "class": r.choice(CLASSES), "specName": "Arms",
             "specTree": "1", "twinkScore": r.randint(0, 400), "bracket": r.choice(VALID_BRACKETS),
             "role": r.choice(["DAMAGE", "TANK", "HEALER"]), "twinkTier": r.choice(["", "B", "A"]),
             "slots": [self.slot(i) for i in range(1, r.randint(2, 18))]}
        if faction:
            a["faction"] = faction
        return a

    def profile(self):
        r = self.rng
        return {"xp": r.randint(0, 5000), "gs": r.randint(0, 400), "gsBr": r.choice([0, 19, 29]),
                "title": r.choice(["", "Scout", "Knight"]), "t": self.match_time(),
                "ach": "".join(r.choice("01") for _ in range(r.choice([0, 40, 122]))),
                "class": r.choice(CLASSES), "faction": r.choice(["Alliance", "Horde"])}

    def duel(self, names, keep):
        r = self.rng
        w, l = r.sample(names, 2)
        d = {"w": w, "wCls": r.choice(CLASSES).lower(), "lCls": r.choice(CLASSES),
             "wLvl": r.randint(10, 60), "lLvl": r.randint(10, 60), "wFac": "Alliance", "lFac": "horde",
             "method": r.choice(["KO", "f", "ko", ""]), "zone": r.choice(ZONES), "t": self.match_time(),
             "dur": r.randint(10, 200), "confirmed": r.random() < 0.5, "did": "d%d" % r.randint(1, 10**9),
             "witnesses": {n: True for n in r.sample(names, 2)}}
        if keep:
            d["l"] = l
        return d

    def makgora(self, names, keep):
        r = self.rng
        w, l = r.sample(names, 2)
        bracket = r.choice(VALID_BRACKETS)
        lvl = bracket - r.randint(0, 9)
        m = {"contractId": "c%d" % r.randint(1, 10**9), "seasonId": "s1", "t": self.match_time(),
             "w": w, "l": l, "wCls": "ROGUE", "lCls": "mage", "wFac": "A", "lFac": "Horde",
             "wLvl": lvl, "lLvl": lvl, "wRating": r.randint(1000, 2000), "lRating": r.randint(1000, 2000),
             "method": "KO", "dur": r.randint(10, 200), "zone": r.choice(ZONES), "loserSigned": True,
             "witnesses": r.sample(names, 2), "verified": 1}
        if r.random() < 0.5:
            m["bracket"] = bracket
        if not keep:
            if r.random() < 0.5:
                m["wLvl"] = 60  # Mak'gora is for levels below 60
            else:
                m["bracket"] = 25
        return m


def earned(v):
    if v is None or v is False:
        return False
    if isinstance(v, (int, float)) and not isinstance(v, bool):
        return v > 0
    return True


def count_profiles(profiles, armory, achv):
    """Names with a profile or armory table, or with an achievement table that earns a known key."""
    n = 0
    for name in set(profiles) | set(armory) | set(achv):
        p, a, f = (isinstance(src.get(name), dict) for src in (profiles, armory, achv))
        if p or a:
            n += 1
        elif f and any(k in ACH_KEYS and earned(v) for k, v in achv[name].items()):
            n += 1
    return n


def make_partition(g, owners, faction, home_guild=None, armory_faction=True, small=False):
    """Returns (table, counts) for one guild context with `owners` friendly players."""
    r = g.rng
    table, counts = {}, dict(friendlyRows=0, enemyRows=0, skippedNonTwink=0, players=0,
                             enemyPlayers=0, profiles=0, duels=0, makgoras=0)
    if faction is not None:
        table["homeFaction"] = faction
    if home_guild is not None:
        table["homeGuild"] = home_guild
    names = [g.name() for _ in range(max(owners, 2))]

    records = {}
    for oi, n in enumerate(names[:owners]):
        rows, kept = [], 0
        for ri in range(r.randint(2, 4) if small else r.randint(2, 10)):
            keep = r.random() >= 0.08 and (oi, ri) != (0, 0)  # every partition drops some
            rows.append(g.friendly_row(n, keep, names))
            kept += keep
        records[n] = rows
        counts["friendlyRows"] += kept
        counts["skippedNonTwink"] += len(rows) - kept
        counts["players"] += 1 if kept else 0
    table["records"] = records

    foes = {}
    for ei in range(max(1, owners // 2)):
        n = g.name()
        rows, kept = [], 0
        for ri in range(r.randint(2, 4)):
            keep = r.random() >= 0.1 and (ei, ri) != (0, 0)
            rows.append(g.enemy_row(n, keep))
            kept += keep
        foes[n] = rows
        counts["enemyRows"] += kept
        counts["enemyPlayers"] += 1 if kept else 0
    one = g.name()[0]
    while one in foes:
        one = chr(ord(one) + 1)
    foes[one] = [g.enemy_row(one, True)]  # a one-letter name is no player: dropped
    table["foes"] = foes

    profiles, armory, achv = {}, {}, {}
    armory_fac = (faction or "Alliance") if armory_faction else None
    for n in names[:owners]:
        if r.random() < 0.9:
            profiles[n] = g.profile()
        if r.random() < 0.7:
            armory[n] = g.armory(armory_fac)
        if r.random() < 0.5:
            achv[n] = {k: r.choice([True, False, 0, 3]) for k in r.sample(ACH_KEYS, 4)}
    armory[g.name()] = g.armory(armory_fac)                               # armory only: a profile
    achv[g.name()] = {"first_win": True, "no_such_key": True}           # one earned flag: a profile
    achv[g.name()] = {"first_game": False, "games_10": 0, "made_up": 1}  # nothing earned: none
    profiles[g.name()] = "corrupt"                                       # not a table: none
    table["profiles"], table["armory"], table["achv"] = profiles, armory, achv
    counts["profiles"] = count_profiles(profiles, armory, achv)

    duels, kept = [], 0
    for di in range(max(2, owners // 2)):
        keep = r.random() >= 0.1 and di != 0
        duels.append(g.duel(names, keep))
        kept += keep
    group = [g.duel(names, True) for _ in range(2)]  # a group of records, one level deeper
    duels.append(group)
    counts["duels"] = kept + len(group)
    table["duels"] = duels

    makgoras, kept = [], 0
    for mi in range(max(2, owners // 5)):
        keep = r.random() >= 0.2 and mi != 0
        makgoras.append(g.makgora(names, keep))
        kept += keep
    counts["makgoras"] = kept
    table["makgoras"] = makgoras
    return table, counts


def feedback_queue(g, n):
    r = g.rng
    good = ["Bug Report", "BiS / Gear Score", "Queue Nights", "feature", "duels", "elo", "bugs"]
    queue, kept = [], 0
    for i in range(n):
        note = {"id": "fb%d" % i, "charName": r.choice(NAME_STARTS), "guildName": "__legacy_guild__",
                "faction": "Alliance", "classToken": "warrior", "addonVersion": "2.4.1",
                "bracket": r.choice([19, 25, 39]), "t": g.match_time()}
        roll = r.random()
        if roll < 0.15:
            note["category"], note["message"] = "leaderboards", "No rule matches this category."
        elif roll < 0.25:
            note["category"], note["message"] = "bug", "   "
        else:
            note["category"], note["message"] = r.choice(good), "Flag carrier \"speed\" feels off\nin WSG."
            kept += 1
        queue.append(note)
    return queue, kept


def unused_entries(g, target_bytes, w):
    """Texts of two root entries the reader never builds: frame settings and a tooltip cache."""
    r, nl, ind = g.rng, w.nl, w.indent(2)
    settings, cache = ["{" + nl], ["{" + nl]
    size, i = 0, 0
    while size < target_bytes:
        i += 1
        frames = {"frame%d" % j: {"x": r.randint(-900, 900) + 0.5, "y": r.randint(-600, 600), "shown": r.random() < 0.5,
                                  "font": "Fonts\\FRIZQT__.TTF", "scale": 0.75, "anchor": "TOPLEFT"}
                  for j in range(20)}
        entry = ind + w.key("profile%d" % i) + " = " + w.text({"frames": frames, "colors": [r.random() for _ in range(12)]}, 2) + "," + nl
        tip = ind + "[%d] = " % (i * 100 + r.randint(0, 99)) + lua_string(
            "Item tooltip line with \"quotes\" and a \\ path\n" * r.randint(5, 40)) + "," + nl
        settings.append(entry)
        cache.append(tip)
        size += len(entry.encode()) + len(tip.encode())
    end = w.indent(1) + "}"
    return "".join(settings) + end, "".join(cache) + end


def build(args):
    rng = random.Random(args.seed)
    g = Gen(rng)
    w = Writer(args.style, random.Random(args.seed + 1))
    if args.small:
        scales = [3, 2, 2, 2, 2, 2]
        notes = 6
    else:
        # owners per partition; about 16 KB of text per owner with all its sections
        budget = args.size_mb * 1_000_000 * (1 - args.unused_share)
        per = max(3, int(budget / 16000))
        scales = [per * 50 // 100, per * 12 // 100, per * 10 // 100, per * 8 // 100, per * 10 // 100, per * 10 // 100]
        notes = max(6, per // 20)

    root, root_counts = make_partition(g, scales[0], "Alliance", home_guild="  Grimtally Elite  ", small=args.small)
    partitions = [dict(guild="Grimtally Elite", faction="A", isRoot=True, isSolo=False, **root_counts)]

    guilds, listed = {}, {}
    plan = [("Ærwyn Vanguard", "Horde", "H", scales[1], True),
            (" Order of Zéd ", "alliance", "A", scales[2], True),
            ("中文公会", None, "H", scales[3], True)]  # no homeFaction: from the first armory entry
    for key, faction, clean, owners, _ in plan:
        table, counts = make_partition(g, owners, "Horde" if faction is None else faction, small=args.small)
        if faction is None:
            del table["homeFaction"]
            for a in table["armory"].values():
                a["faction"] = "Horde"
        table["homeGuild"] = "ignored inside byGuild"
        guilds[key] = table
        listed[key] = dict(guild=key.strip(), faction=clean, isRoot=False, isSolo=False, **counts)
    legacy, _ = make_partition(g, 2, "Horde", small=True)
    guilds["__legacy_guild__"] = legacy  # never read
    guilds["Empty Hall"] = {"homeFaction": "Horde", "feedbackQueue": feedback_queue(g, 2)[0]}  # no records: left out
    partitions += [listed[k] for k in sorted(listed, key=utf8_key)]

    solo = {}
    t1, c1 = make_partition(g, scales[4], None, armory_faction=False, small=args.small)  # root faction, unclaimed guild
    solo["s1-unclaimed"] = (t1, dict(guild="Unclaimed / Scoreboard", faction="A", isRoot=False, isSolo=True, **c1))
    t2, c2 = make_partition(g, scales[5], "H", home_guild="Lone Wolves", small=args.small)
    solo["s2-wolves"] = (t2, dict(guild="Lone Wolves", faction="H", isRoot=False, isSolo=True, **c2))
    for key in sorted(solo, key=utf8_key):
        partitions.append(solo[key][1])

    root["byGuild"] = guilds
    root["solo"] = {k: v[0] for k, v in solo.items()}
    queue, kept_notes = feedback_queue(g, notes)
    root["feedbackQueue"] = queue
    root["charGuild"] = {n: "Grimtally Elite" for n in list(root["records"])[:20]}
    root["version"] = "2.4.1"
    uploader = min((k for k in root["armory"]), key=utf8_key).strip()

    header = "%s = " % args.db
    body = []
    entries = list(root.items())
    w.rng.shuffle(entries)
    nl = w.nl
    ind = w.indent(1)
    body.append(nl + header + "{" + nl)
    for k, v in entries:
        body.append(ind + w.key(k) + " = " + w.text(v, 1) + "," + nl)
    written = sum(len(s.encode()) for s in body)
    target = 4000 if args.small else int(args.size_mb * 1_000_000)
    if written < target:
        settings, cache = unused_entries(g, target - written, w)
        body.append(ind + w.key("settings") + " = " + settings + "," + nl)
        body.append(ind + w.key("cache") + " = " + cache + "," + nl)
    body.append("}" + nl)
    text = "".join(body)
    manifest = {"dbName": args.db, "uploader": uploader, "feedbackNotes": kept_notes, "partitions": partitions}
    return text, manifest


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--out", required=True)
    ap.add_argument("--size-mb", type=float, default=1.0)
    ap.add_argument("--small", action="store_true", help="a tiny file: a few records per partition")
    ap.add_argument("--style", choices=["classic", "flat"], default="classic")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--manifest")
    ap.add_argument("--db", choices=["GrimtallyDB", "EmberhollowDB"], default="GrimtallyDB")
    ap.add_argument("--unused-share", type=float, default=0.15,
                    help="share of the file taken by root entries the reader skips")
    args = ap.parse_args(argv)
    text, manifest = build(args)
    with open(args.out, "wb") as f:
        f.write(text.encode("utf-8"))
    if args.manifest:
        with open(args.manifest, "w", encoding="utf-8") as f:
            json.dump(manifest, f, ensure_ascii=False, indent=2)
            f.write("\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
