import {describe, expect, it} from "vitest";
import type {Settings} from "../host/types";
import {discarded, needsSave, readiness, textValue, usageCountsOff} from "./model";

describe("readiness of a grade", () => {
  it.each([
    ["G4", {answered: 900, false_allows: 0}, "Always asks"],
    ["G5", null, "Always asks"],
    ["G1", null, "No answers yet"],
    ["G1", {answered: 0, false_allows: 0}, "No answers yet"],
    ["G3", {answered: 600, false_allows: 1}, "1 wrong guesses: keep asking"],
    ["G2", {answered: 600, false_allows: 5}, "Ready"],
    ["G2", {answered: 600, false_allows: 7}, "7 wrong guesses: keep asking"],
    ["G2", {answered: 450, false_allows: 0}, "450 of 500 answers"],
  ])("%s with %j reads %j", (grade, stats, text) => {
    expect(readiness(grade, stats ? {would_save: 0, auto_allowed: 0, ...stats} : null)).toBe(text);
  });
});

describe("the working copy", () => {
  const base: Settings = {mode: "terminal", theme: "system", custom_commands: [], model: null, keep_awake: true};
  it("stores blank text as null and other text as typed", () => {
    expect(textValue("   ")).toBeNull();
    expect(textValue(" opus ")).toBe(" opus ");
  });
  it("needs a save only for keys that wait for Save", () => {
    expect(needsSave({...base, theme: "dark", mode: "chat", permissions: "yolo"}, base)).toBe(false);
    expect(needsSave({...base, model: "opus"}, base)).toBe(true);
  });
  it("discards to the shell's settings, keeping the at-once keys", () => {
    expect(discarded({...base, model: "opus", theme: "dark"}, base)).toEqual({...base, theme: "dark"});
  });
});

describe("the update's texts", () => {
  it("name the offer, the progress and the armed state", async () => {
    const {updateButtonText, updateCardText} = await import("./update");
    expect(updateButtonText({status: "available", version: "9.0.0", notes: ""}, false)).toBe("Update to 9.0.0");
    expect(updateButtonText({status: "available", version: "9.0.0", notes: ""}, true)).toBe("Restart to update");
    expect(updateButtonText({status: "installing", version: "9.0.0", downloaded: 50, total: 200}, false)).toBe("Downloading 25%");
    expect(updateButtonText({status: "installing", version: "9.0.0", downloaded: 50, total: null}, false)).toBe("Downloading update");
    expect(updateButtonText({status: "idle"}, false)).toBeNull();
    expect(updateCardText({status: "upToDate"}, "0.1.4", false)).toBe("You have the latest version (0.1.4).");
    expect(updateCardText({status: "upToDate"}, null, false)).toBe("You have the latest version.");
    expect(updateCardText({status: "installing", version: "9.0.0", downloaded: 300, total: 200}, null, false)).toBe(
      "Downloading version 9.0.0 (100%). The app restarts when it is done.",
    );
  });
});

describe("the usage counts row", () => {
  it.each([
    [{service: null, do_not_track: false}, "Off: no collection service is set in config.toml"],
    [{service: null, do_not_track: true}, "Off: no collection service is set in config.toml"],
    [{service: "https://collect.example", do_not_track: true}, "Off: DO_NOT_TRACK is set"],
    [{service: "https://collect.example", do_not_track: false}, null],
  ])("with %j reads %j", (state, text) => {
    expect(usageCountsOff(state)).toBe(text);
  });
});
