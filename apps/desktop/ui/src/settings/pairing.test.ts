import {describe, expect, it} from "vitest";
import {newcomer, pairedDevices, pairedText, webSaveNeeded, webToSave} from "./pairing";

const status = {
  devices: [
    {id: "me", name: "desk", this_device: true},
    {id: "a", name: "phone", this_device: false, added_at: "2026-12-30T01:00:00Z"},
    {id: "b", name: "old phone", this_device: false, revoked_at: "2026-12-29T10:00:00Z"},
  ],
};

describe("paired devices", () => {
  it("are the other devices that are not revoked", () => {
    expect(pairedDevices(status).map((d) => d.id)).toEqual(["a"]);
  });
  it.each([
    [[], "a"],
    [["a"], null],
    // Neither this device nor a revoked one ends the wait.
    [["a", "x"], null],
  ])("with %j known the newcomer is %j", (known, id) => {
    expect(newcomer(status, new Set(known))?.id ?? null).toBe(id);
  });
  it("a revoked device paired again under its id ends the wait", () => {
    const again = {devices: status.devices.map((d) => (d.id === "b" ? {...d, revoked_at: null} : d))};
    expect(newcomer(again, new Set(["a"]))?.name).toBe("old phone");
  });
});

describe("the paired time", () => {
  const relative = (s: number) => `@${s}`;
  it.each([
    ["2026-12-30T01:00:00Z", `Paired @${Date.parse("2026-12-30T01:00:00Z") / 1000}`],
    ["", "Paired recently"],
    [null, "Paired recently"],
    ["not a time", "Paired recently"],
  ])("%j reads %j", (at, text) => {
    expect(pairedText(at, relative)).toBe(text);
  });
});

describe("the web app address", () => {
  it.each([
    ["", null, false],
    ["   ", null, false],
    [" https://p.example ", "https://p.example", false],
    ["https://q.example", "https://p.example", true],
    ["", "https://p.example", true],
    ["https://p.example", null, true],
  ])("typed %j with %j saved offers Save: %s", (input, saved, offered) => {
    expect(webSaveNeeded(input, saved)).toBe(offered);
  });
  it.each([
    ["  ", null],
    [" https://p.example/app/ ", "https://p.example/app/"],
  ])("typed %j saves %j", (input, value) => {
    expect(webToSave(input)).toBe(value);
  });
});
