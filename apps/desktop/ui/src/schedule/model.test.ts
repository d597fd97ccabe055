import {describe, expect, test} from "vitest";
import {
  canSchedule,
  defaultStartTime,
  detailLine,
  overnight,
  phoneDetailLine,
  phoneGroups,
  readTime,
  request,
  startAtSent,
  timeOfDaySent,
  timeText,
  whenText,
} from "./model";
import type {Form, Schedule, ScheduleSettings} from "./model";

const settings: ScheduleSettings = {
  enabled: true,
  default_idle_minutes: 30,
  default_folder: "",
  max_running: 2,
  window_from: null,
  window_to: null,
};
const form = (f: Partial<Form> = {}): Form => ({prompt: "Fix it", folder: "/w", start: "now", when: "", time: "", idle: null, ...f});
const item = (s: Partial<Schedule>): Schedule => ({
  id: "a",
  prompt: "p",
  cwd: "/w",
  start_at: null,
  idle_minutes: 15,
  repeat: "once",
  time_of_day: null,
  state: "pending",
  runs: 0,
  note: null,
  ...s,
});

describe("schedule rules", () => {
  test("the default start is the next whole hour, and the field is sent as UTC", () => {
    expect(defaultStartTime(new Date(2026, 2, 4, 9, 41, 12, 500))).toBe("2026-03-04T10:00");
    expect(defaultStartTime(new Date(2026, 11, 31, 23, 5))).toBe("2027-01-01T00:00");
    expect(startAtSent("2026-03-04T10:00")).toBe(new Date(2026, 2, 4, 10, 0).toISOString());
    expect(startAtSent("")).toBeNull();
    expect(startAtSent("tomorrow")).toBeNull();
  });

  test("each start sends its own request", () => {
    expect(request(form(), settings, null)).toEqual({
      prompt: "Fix it",
      cwd: "/w",
      start_at: null,
      idle_minutes: 30,
      repeat: "once",
      time_of_day: null,
    });
    expect(request(form({start: "daily", time: "07:30", idle: 5}), settings, null)).toMatchObject({
      start_at: null,
      repeat: "daily",
      time_of_day: "07:30",
      idle_minutes: 5,
    });
    expect(request(form({start: "weekdays"}), null, null)).toMatchObject({time_of_day: "09:00", idle_minutes: 15});
    expect(request(form({start: "once", when: ""}), settings, null)).toEqual({error: "Pick the time to start"});
  });

  test("the folder falls back to the default folder, then the active session's", () => {
    expect(request(form({folder: " "}), {...settings, default_folder: "/d"}, "/a")).toMatchObject({cwd: "/d"});
    expect(request(form({folder: ""}), settings, "/a")).toMatchObject({cwd: "/a"});
    expect(canSchedule(form({folder: ""}), settings, null, false)).toBe(false);
    expect(canSchedule(form({folder: "/x"}), settings, null, false)).toBe(true);
    expect(canSchedule(form({prompt: "  "}), settings, null, false)).toBe(false);
    expect(canSchedule(form(), settings, null, true)).toBe(false);
  });

  test("the detail line says what comes next or how it ended", () => {
    expect(detailLine(item({}))).toBe("Starts now");
    expect(detailLine(item({state: "running", idle_minutes: 15}))).toBe("Closes after 15 idle min");
    expect(detailLine(item({state: "done", note: "Cancelled", runs: 3}))).toBe("Cancelled · 3 runs");
    expect(
      detailLine(item({repeat: "weekdays", time_of_day: "07:00", start_at: "2026-03-30T05:00:00Z"}), "en-GB"),
    ).toMatch(/^Weekdays at 07:00 · Next Mon 30 Mar/);
    expect(detailLine(item({state: "failed", note: "the session ended before it was ready"}))).toBe(
      "the session ended before it was ready",
    );
  });

  test.each([
    [{}, "Starts now"],
    [{state: "done", note: "Cancelled", runs: 3}, "Cancelled"],
    [{state: "done", note: null, repeat: "daily", time_of_day: "09:00", runs: 2}, "Every day at 09:00"],
    [{state: "running", repeat: "daily", time_of_day: "09:00"}, "Every day at 09:00 · Closes after 15 idle min"],
  ] as [Partial<Schedule>, string][])("on the phone %j reads %j, without the runs", (s, line) => {
    expect(phoneDetailLine(item(s), "en-GB")).toBe(line);
  });

  test("the phone groups running, upcoming and at most ten recent items", () => {
    const items = [
      item({id: "r", state: "running"}),
      item({id: "p", state: "pending"}),
      ...Array.from({length: 12}, (_, i) => item({id: `d${i}`, state: i % 2 ? "failed" : "done"})),
    ];
    const g = phoneGroups(items);
    expect([g.running.map((s) => s.id), g.upcoming.map((s) => s.id), g.recent.length, g.recent[0].id]).toEqual([["r"], ["p"], 10, "d0"]);
  });

  test("a window from 22 to 6 runs overnight", () => {
    expect(overnight({...settings, window_from: 22, window_to: 6})).toBe(true);
    expect(overnight({...settings, window_from: 9, window_to: 18})).toBe(false);
  });

  // One clock: the fields and the list alike follow the locale's.
  test.each([
    ["en-US", 15, 0, "3:00 PM"],
    ["en-US", 0, 5, "12:05 AM"],
    ["en-GB", 15, 0, "15:00"],
    ["de-DE", 7, 30, "07:30"],
  ])("in %s %i:%i reads %j and is read back", (locale, h, m, text) => {
    expect(timeText(h, m, locale)).toBe(text);
    expect(readTime(text, locale)).toEqual({hour: h, minute: m});
  });

  test.each([
    ["15:00", {hour: 15, minute: 0}],
    ["7.30", {hour: 7, minute: 30}],
    ["3pm", {hour: 15, minute: 0}],
    ["3:15 p.m.", {hour: 15, minute: 15}],
    ["12 am", {hour: 0, minute: 0}],
    ["13 pm", null],
    ["24:00", null],
    ["9", null],
    ["soon", null],
  ])("the typed time %j is %j", (text, time) => {
    expect(readTime(text, "en-US")).toEqual(time);
  });

  test("the Once at field shows the date and the locale's time, and is sent as UTC", () => {
    expect(whenText("2099-06-01T08:15", "en-US")).toBe("2099-06-01 8:15 AM");
    expect(whenText("2099-06-01T20:15", "en-GB")).toBe("2099-06-01 20:15");
    const at = new Date(2099, 5, 1, 20, 15).toISOString();
    for (const typed of ["2099-06-01 8:15 PM", "2099-06-01  20:15", "2099-06-01T20:15"]) expect(startAtSent(typed, "en-US")).toBe(at);
    expect(startAtSent("2099-02-30 8:15 PM", "en-US")).toBeNull();
    expect(startAtSent("2099-06-01", "en-US")).toBeNull();
    expect(request(form({start: "once", when: "2099-06-01 8:15 PM"}), settings, null, "en-US")).toMatchObject({start_at: at});
  });

  test("the time of day is sent on the 24-hour clock and listed in the locale's", () => {
    expect(timeOfDaySent("5:30 PM", "en-US")).toBe("17:30");
    expect(request(form({start: "daily", time: "7:30 AM"}), settings, null, "en-US")).toMatchObject({time_of_day: "07:30"});
    expect(request(form({start: "daily", time: "half past"}), settings, null, "en-US")).toEqual({error: "Pick the time to start"});
    const daily = item({repeat: "daily", time_of_day: "17:30", start_at: "2099-06-01T15:30:00Z"});
    expect(detailLine(daily, "en-US")).toMatch(/^Every day at 5:30 PM · Next .* \d{1,2}:30 (AM|PM)$/);
    expect(detailLine(daily, "en-GB")).toMatch(/^Every day at 17:30 · Next .* \d{2}:30$/);
  });
});
