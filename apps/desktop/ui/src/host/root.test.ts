import {describe, expect, it} from "vitest";
import {chooseRoot} from "./root";

const phone = "Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X)";
const android = "Mozilla/5.0 (Linux; Android 14; Pixel 8)";
const desktop = "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15";

describe("chooseRoot", () => {
  it.each([
    ["#microbrowser", true, phone, "microbrowser"],
    ["#microbrowser", false, desktop, "microbrowser"],
    ["", true, phone, "phone"],
    ["", true, android, "phone"],
    ["", true, desktop, "desktop"],
    ["#other", true, desktop, "desktop"],
    ["", false, phone, "tasks"],
    ["#microbrowser-x", false, desktop, "tasks"],
  ])("hash %j, inside %j, %s", (hash, inside, ua, want) => {
    expect(chooseRoot(hash, inside, ua)).toBe(want);
  });
});
