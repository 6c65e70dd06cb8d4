#!/usr/bin/env python3
"""Writes heavy_plan.json: a year-long plan for the solver benchmark.

365 days, 30 tasks (once, daily and per-week; splittable ones, preferred
periods, weekdays, deadlines, dependencies), 40 constraints of every type and
200 kept blocks. Deterministic: run it again and the file is the same.
"""
import datetime
import json
import os
import random

rng = random.Random(20250303)
START = datetime.date(2025, 3, 3)
DAYS = 365
ZONE_OFFSET = datetime.timedelta(hours=8)  # Asia/Shanghai has no daylight saving

CATEGORIES = ["study", "fitness", "reading", "work", "life", "creative", "rest", "other"]
PERIODS = ["morning", "afternoon", "evening", "night"]
PRIORITIES = ["high", "mid", "low"]
TITLES = ["背单词", "高数刷题", "英语听力", "专业课复习", "夜跑", "力量训练", "瑜伽", "读小说", "读论文",
          "项目开发", "写周报", "整理房间", "做饭", "练吉他", "画画", "冥想", "午睡", "写日记", "学日语",
          "刷算法题", "看纪录片", "练字", "游泳", "复盘错题", "准备面试", "写简历", "数学模拟考", "论文初稿",
          "驾照科目一", "年度总结"]


def day(i):
    return (START + datetime.timedelta(days=i)).isoformat()


def instant(i, minute):
    local = datetime.datetime.combine(START + datetime.timedelta(days=i), datetime.time()) + \
        datetime.timedelta(minutes=minute)
    return (local - ZONE_OFFSET).strftime("%Y-%m-%dT%H:%M:%S.000Z")


def clock(m):
    return "%02d:%02d" % (m // 60, m % 60)


tasks = []
for i, title in enumerate(TITLES):
    kind = ["daily", "per_week", "per_week", "once"][i % 4]
    t = {"key": "t%02d" % i, "title": title, "category": CATEGORIES[i % len(CATEGORIES)],
         "duration_min": rng.choice([25, 30, 45, 60, 90, 120]),
         "frequency": {"type": kind} if kind != "per_week" else {"type": kind, "count": rng.randint(1, 4)},
         "priority": PRIORITIES[i % 3], "splittable": i % 5 == 1, "sort_order": i}
    if kind == "daily":
        t["duration_min"] = rng.choice([20, 30, 40])
    if i % 3 == 0:
        t["preferred_period"] = PERIODS[i % 4]
    if i % 7 == 2:
        t["weekdays"] = sorted(rng.sample(range(7), 3))
    if kind == "once":
        t["deadline"] = day(rng.randint(30, 300))
        t["earliest_start"] = day(rng.randint(0, 20))
        t["duration_min"] = rng.choice([90, 120, 180])
    if i % 6 == 5 and i > 0:
        t["depends_on"] = ["t%02d" % (i - 4)]
    if i % 10 == 4:
        t["notes"] = "记得提前准备材料"
    tasks.append(t)

constraints = []


def add(kind, payload, source="user", enabled=True):
    payload = dict(payload, type=kind)
    constraints.append({"id": "c%02d" % len(constraints), "payload": payload, "source": source, "enabled": enabled})


add("active_window", {"weekdays": [1, 2, 3, 4, 5], "start": "07:00", "end": "22:30"})
add("active_window", {"weekdays": [0, 6], "start": "08:30", "end": "23:30"}, source="ai")
add("active_window", {"weekdays": [5], "start": "22:30", "end": "00:30", "include_quiet": True}, source="ai")
for k, (w, s, e, label) in enumerate([(1, 540, 720, "专业课"), (2, 840, 1020, "实验课"), (3, 600, 690, "组会"),
                                      (4, 480, 600, "体育课"), (5, 780, 900, "选修课"), (1, 1140, 1230, "社团"),
                                      (3, 1200, 1260, "家庭电话")]):
    add("busy_window", {"weekday": w, "start": clock(s), "end": clock(e), "label": label})
for k in range(6):
    d = rng.randint(0, DAYS - 1)
    add("busy_window", {"date": day(d), "start": "09:00", "end": "18:00", "label": "出差"})
add("busy_window", {"date": day(40), "start": "00:00", "end": "24:00", "label": "搬家"})
for w, s, e, title, cat in [(2, 1140, 1230, "家教", "work"), (6, 600, 690, "羽毛球", "fitness"),
                            (0, 1260, 1290, "周复盘", "other")]:
    add("fixed_block", {"weekday": w, "start": clock(s), "end": clock(e), "title": title, "category": cat})
add("fixed_block", {"date": day(100), "start": "14:00", "end": "16:00", "title": "数学模拟考", "category": "study"})
add("fixed_block", {"date": day(200), "start": "09:00", "end": "11:30", "title": "体检", "category": "life"})
for cat, m in [("study", 300), ("fitness", 120), ("reading", 90), ("work", 240), ("creative", 120)]:
    add("daily_cap", {"category": cat, "max_minutes": m}, source="ai")
add("mutex", {"subjects": {"kind": "category", "values": ["fitness", "rest"]}, "mode": "no_adjacent",
              "strength": "soft"}, source="ai")
add("mutex", {"subjects": {"kind": "task", "values": ["t04", "t05"]}, "mode": "no_same_day", "strength": "hard"},
    source="ai")
add("mutex", {"subjects": {"kind": "category", "values": ["work", "creative"]}, "mode": "no_adjacent",
              "strength": "hard"}, source="ai")
add("mutex", {"subjects": {"kind": "task", "values": ["t09", "t13"]}, "mode": "no_same_day", "strength": "soft"},
    source="ai")
add("buffer", {"minutes": 10}, source="ai")
add("buffer", {"minutes": 5}, source="ai")
add("preferred_period", {"task_key": "t01", "period": "morning", "strength": "soft"}, source="ai")
add("preferred_period", {"category": "reading", "period": "evening", "strength": "soft"}, source="ai")
add("preferred_period", {"task_key": "t10", "period": "afternoon", "start": "13:30", "end": "17:00",
                         "strength": "hard"}, source="ai")
add("preferred_period", {"category": "rest", "period": "afternoon", "strength": "soft"}, source="ai")
add("deadline", {"date": day(120), "label": "期中考试"}, source="ai")
add("busy_window", {"weekday": 4, "start": "20:00", "end": "21:00", "label": "停用的旧安排"}, enabled=False)
while len(constraints) < 40:
    d = rng.randint(0, DAYS - 1)
    add("busy_window", {"date": day(d), "start": "19:00", "end": "21:30", "label": "聚餐"})

blocks = []
for n in range(200):
    d = rng.randint(-10, DAYS - 1)
    s = rng.choice(range(420, 1320, 15))
    length = rng.choice([30, 45, 60, 90, 120])
    b = {"id": "kept-%03d" % n, "title": "已有安排%d" % n, "category": rng.choice(CATEGORIES),
         "start_utc": instant(d, s), "end_utc": instant(d, min(s + length, 1440)), "pinned": True,
         "origin": "manual"}
    if n % 4 == 0:
        t = tasks[rng.randrange(len(tasks))]
        b.update(task_key=t["key"], title=t["title"], category=t["category"], origin="engine", pinned=False,
                 status=rng.choice(["planned", "completed", "partial"]))
    if n % 25 == 3:
        b["unavailable_date"] = day(d)
    if n % 20 == 7 and blocks:
        b["parallel_with"] = [blocks[-1]["id"]]
    blocks.append(b)

plan = {"engine_version": 1, "horizon_start": START.isoformat(), "horizon_days": DAYS, "timezone": "Asia/Shanghai",
        "task_defs": tasks, "constraints": constraints, "pinned_blocks": blocks}
out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "heavy_plan.json")
with open(out, "w", encoding="utf-8") as f:
    json.dump(plan, f, ensure_ascii=False, indent=1)
    f.write("\n")
