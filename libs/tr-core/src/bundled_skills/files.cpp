// The texts of the built-in agent skills and the digests of every file shipped.
// Changing a text: keep the digest row of the old text, add one for the new
// text with the skill's new version, and raise the version in its SKILL.md.
#include "bundled_skills/files.hpp"

namespace tr_core::bundled_skills::detail {

// clang-format off
const std::array<File, kFileCount> kFiles{{
{"tr-spec-testing/SKILL.md", R"tr_skill(---
name: tr-spec-testing
description: Use for any test work in a Tallowreach session (writing, running or fixing integration, end-to-end, UI, web or phone tests, or Selenium IDE .side files) and whenever there is a spec to verify (requirements, acceptance criteria, an issue or a PR description). Turns the spec into manual test cases, checks each step against the real target, then builds and runs the .side file and reports coverage.
metadata:
  managed-by: tallowreach
  version: "2"
---

# Testing against a spec

A test is only as good as the statement it checks: know which promise of the
spec each test keeps. Work in this order and do not skip ahead; a .side file
written from a guess at the page tends to pass for the wrong reasons.

## 1. Find the spec and number it

Look for what the work was supposed to do: the issue or PR description, a
requirements file, the acceptance criteria of the Tallowreach task (`tr show`
lists them), or the person's own words. Copy every testable statement into a
list and number it (S1, S2, ...). Split statements that say two things. Mark
what cannot be tested from outside as out of scope, and say why.

## 2. Write manual test cases

For each numbered item write one or more cases in a Markdown file, using
`references/case-template.md`. A case has an id of the form
`<feature>-<number>` (`login-3`), the spec items it covers, its starting
state, numbered steps, and the expected result of each step. Cover the happy
path first, then the edges the spec names: empty input, wrong input, the
limit values, what happens twice in a row.

## 3. Check every step on the real target

Walk through each case on the running app before automating it, in the
Tallowreach microbrowser or one step at a time (see `tr-web-testing`). Note
the real locator of every element you touch and the exact text you will
assert. When a step does not behave as the case says, decide whether the case
or the product is wrong; a product fault is a finding, not a reason to bend
the test.

## 4. Build the .side file case by case

Only now turn each checked case into one test of a Selenium IDE project
(format and commands: `tr-selenium-testing`). One case, one test, named after
the case id. Add one case, run it, see it pass, then add the next:

```
tr test --side tests/tallowreach/login.side --test login-3
```

Each assertion must follow from an expected result of the case. Use waits for
what the page is doing, never fixed pauses.

## 5. Run everything and report coverage

Run the whole file, then write the coverage report with
`references/coverage-report.md`: every spec item with the cases that cover
it and their status. An item without a passing case is not covered, however
confident you feel about it.

## Where files go

| What | Where |
|---|---|
| spec item list and cases | `tests/tallowreach/cases/<feature>.md` |
| Selenium IDE projects | `tests/tallowreach/<feature>.side` |
| coverage report | `tests/tallowreach/coverage.md` |

`tr test` saves a passing generated test under `tests/tallowreach/` unless
told otherwise (`--save-to`, `--no-save`); keep your files beside it.

## Related skills

- `tr-web-testing`: choosing where the test runs and reading the page.
- `tr-selenium-testing`: the .side format, commands and locators.
- `tr-appium-testing`: the same cases on a phone or an emulator.
)tr_skill"},
{"tr-spec-testing/references/case-template.md", R"tr_skill(# Manual test case template

Copy this file to `tests/tallowreach/cases/<feature>.md` and fill it in
before you automate anything. Keep it in plain Markdown so the person can
read and correct it.

## Spec items

List every testable statement of the spec with a number. Quote the source
briefly so the link back is obvious.

| Item | Statement | Source |
|---|---|---|
| S1 | A signed-in user sees their name in the header. | issue #42 |
| S2 | A wrong password shows "Wrong email or password". | acceptance criteria |
| S3 | Five failed attempts lock the form for one minute. | requirements.md |
| S4 | Password strength rules (internal). | out of scope: not visible from outside |

## Cases

Give every case an id of the form `<feature>-<number>`. Ids never change once
a .side test carries them; add new numbers instead of renumbering.

### login-1: sign in with valid credentials

- Covers: S1
- Target: headless Chrome, desktop size
- Start: signed out, on `/login`

| Step | Action | Expected result |
|---|---|---|
| 1 | Type `ada@example.com` into the email field | The field shows the address |
| 2 | Type the test password into the password field | The field shows dots |
| 3 | Click **Sign in** | The page changes to `/home` |
| 4 | Read the header | It shows "Ada Lovelace" |

### login-2: wrong password

- Covers: S2
- Start: signed out, on `/login`

| Step | Action | Expected result |
|---|---|---|
| 1 | Type `ada@example.com` and a wrong password | Both fields filled |
| 2 | Click **Sign in** | The message "Wrong email or password" appears below the form |
| 3 | Read the address | Still `/login` |

## Rules

- One behaviour per case. If a case needs "and also", split it.
- Every expected result is something you can see or read on the target: a
  text, an address, an element that appears or goes away. "Works" is not an
  expected result.
- Write the exact text you expect, with its capitals and punctuation.
- State the starting point. A case that depends on another case's leftovers
  will fail when run alone.
- Use test data that you create and can throw away; never a person's real
  account.
- When a step cannot be checked by hand (the target is down, the feature is
  missing), mark the case **blocked** with the reason instead of guessing.

## From case to .side test

1. Check every step by hand on the real target, noting the locator you used
   for each element and the text you saw.
2. Make one test in the Selenium IDE project per case and give it the case id
   as its name (`login-2`).
3. Turn each action into a command (`type`, `click`, `select`, ...) and each
   expected result into an assertion or a wait (`assertText`,
   `waitForElementVisible`, ...). See `tr-selenium-testing`.
4. Run only that test: `tr test --side tests/tallowreach/login.side --test login-2`.
5. When it passes, run it once more from a fresh start to be sure it does not
   depend on what the previous run left behind.
)tr_skill"},
{"tr-spec-testing/references/coverage-report.md", R"tr_skill(# Coverage report template

Write the report to `tests/tallowreach/coverage.md` after the last full run,
and give the person its summary in your reply.

```markdown
# Coverage: <feature>

Run: `tr test --side tests/tallowreach/<feature>.side` on <date>, target <target>

| Item | Statement | Cases | Status |
|---|---|---|---|
| S1 | Signed-in user sees their name | login-1 | pass |
| S2 | Wrong password message | login-2 | fail |
| S3 | Lock after five failures | - | not covered |
| S4 | Password strength rules | - | out of scope |

Summary: 1 of 3 testable items pass, 1 fails, 1 is not covered.

## Failures
- login-2, step 2: expected "Wrong email or password", saw "Invalid login".
```

## Status values

| Status | Meaning |
|---|---|
| pass | every case of the item passed in the last run |
| fail | at least one case of the item failed; say which step and what was seen |
| blocked | a case could not run (target down, missing test data); give the reason |
| not covered | no case exists yet for the item |
| out of scope | the item cannot be tested from outside; the reason is in the case file |

Count an item as covered only when it has a case and that case passed.
Never report a failing or blocked item as covered.
)tr_skill"},
{"tr-web-testing/SKILL.md", R"tr_skill(---
name: tr-web-testing
description: Use when testing a web app or web page with Tallowreach, either in the Tallowreach microbrowser (the shared browser the person watches and can take over) or in headless Chrome, including mobile-web emulation, local fixtures, picking real selectors, and turning the person's own clicks (the browser recording) into a test.
metadata:
  managed-by: tallowreach
  version: "5"
---

# Web testing with Tallowreach

`tr test` runs browser tests in two ways. Given an address and a sentence,
it reads the page, writes a Selenium IDE test for what you asked, runs it and
keeps it when it passes:

```
tr test http://localhost:5173/cart "adding a book puts it in the cart"
```

Given a project file, it runs the tests you wrote:

```
tr test --side tests/tallowreach/cart.side [--test cart-2] [http://localhost:5173]
```

An address given with `--side` replaces the project's base URL, so the same
file runs against a dev server and a staging host. For anything the spec
promises, follow `tr-spec-testing` first and write the cases by hand; the
generated test is for quick checks.

## Choose the target

| Target | Flag | Use it when |
|---|---|---|
| headless Chrome | (default) | CI-like runs, repeated runs, anything the person need not watch |
| headed Chrome | `--headed` | you need to see the window on this machine |
| phone-sized Chrome | `--mobile` | mobile web: small screen, touch, mobile user agent |
| microbrowser | `--target microbrowser` | the person is watching in the Tallowreach app, or the page needs their login |
| remote Chrome tab | `--target remote` | the site only works in the person's own browser on another computer |

The microbrowser is shared: the person sees every step and can take over
(to pass a captcha, sign in with a second factor), and its cookies stay
between runs. Do not close it and do not clear its data. Phones and native
apps are `tr-appium-testing`.

## Read the page before writing steps

Never guess selectors from the source code alone; the running page decides.
Open the page in the microbrowser or run a one-command test, then read the
real DOM: ids, `name` attributes, `data-testid` or `data-test` attributes,
the visible texts of buttons and links. Prefer, in this order: a test id, an
id, a name, a short CSS path, link text, and XPath on visible text last.
Check that a locator matches exactly one element.

## Wait, do not pause

Pages render late. Wait for the state that proves the page is ready instead
of sleeping a fixed time:

- `waitForElementVisible` for the element you are about to use;
- `waitForText` when a text changes in place (a counter, a status);
- `waitForElementNotPresent` for spinners and skeleton placeholders.

Assertions already retry until the run's time limit, so an `assertText`
straight after a click is fine when the text arrives a moment later. A
`pause` is only acceptable when nothing on the page changes (an animation
you cannot observe), and then keep it short.

## Local fixtures

For behaviour that a live site cannot show on demand (an error page, an
empty list, a slow response) serve a small HTML fixture from the repository,
for example with `python3 -m http.server 8000` in a fixtures folder, and
point the test at `http://127.0.0.1:8000/...`. Keep fixtures beside the
.side file and tell the person they exist.

## Turn the person's clicks into a test

While the person clicks through the microbrowser with recording on,
Tallowreach keeps the steps as a Selenium IDE test in
`~/.tallowreach/browser-recording.side` (saved recordings go to
`~/.tallowreach/recordings/`). To turn it into a test:

1. Read the file; each step is `open`, `click`, `type` or `sendKeys`.
2. Replace fragile locators (long CSS paths, positions) with the stable ones
   you find on the page.
3. Add the assertions the person cares about; a recording has none.
4. Save it under `tests/tallowreach/` and run it with `--side`.

More recipes: `references/web-recipes.md`. Command and locator details:
`tr-selenium-testing`.
)tr_skill"},
{"tr-web-testing/references/web-recipes.md", R"tr_skill(# Web testing recipes

## Check one step on its own

Before adding a step to a long test, prove it in a test of its own. Put the
`open` and the one step in a scratch project and run just that:

```
tr test --side /tmp/probe.side --test probe
```

A failing lookup reports `element "<locator>" not found` with the browser's
reason; an assertion reports what it saw and what it expected. Fix the
locator or the expectation there, then copy the step into the real test.

## What a run reports

Every run is stored and printed with:

- each command with ok or its error and how long it took;
- pass or fail for the whole test (a failed `verify...` marks the test
  failed but lets it go on; a failed `assert...` stops it);
- the page's console errors and failed network requests;
- screenshots: one at a failing step and one at the end, as PNG files in the
  Tallowreach home folder;
- the final address and page title, and the log lines of `echo`;
- unless `--no-visual` was given, a model's verdict on the screenshots
  (layout broken, error banner, blank page).

`tr runs` lists recent runs; `tr runs <id>` shows one in full. Read the
console errors and failed requests even when the test passed: a 500 behind a
spinner is a finding.

## Useful flags

| Flag | Effect |
|---|---|
| `--test <name>` | run one test of the .side file |
| `--task <id>` | record the result on a Tallowreach task as well |
| `--no-visual` | skip the screenshot verdict (faster, no model call) |
| `--no-save` / `--save-to <path>` | do not keep a passing generated test, or keep it elsewhere |
| `--headed` | show the headless target's window |
| `--mobile` | phone-sized viewport with touch and a mobile user agent |
| `--target <name>` | microbrowser, headless, remote, android or ios |

`--headed` and `--mobile` only apply to the headless target.

## Page state between tests

Tests of one project run in order in the same browser session. Cookies,
local storage and the current page carry over from one test to the next, so:

- begin every test with `open` on the page it starts from;
- sign in explicitly in the tests that need it, or sign out first in those
  that must start signed out;
- do not rely on the order of tests unless the cases say so.

In the microbrowser the session is the person's own: your tests see their
sign-ins, and what your tests change stays for them. Prefer throwaway test
accounts there too.

## What the runner does not do

- No file uploads through the operating system's dialog; type a path into an
  `<input type="file">` instead.
- No browser extensions, no downloads folder checks, no second browser
  window of your own.
- No network mocking: use a local fixture page when you need a fixed
  response.
- Touch gestures and the on-screen keyboard need a touch target
  (`--mobile` or a phone); the remote target cannot swipe.

## Responsive layouts

Test the small screen as its own case, not as a resized desktop case:

```
tr test --side tests/tallowreach/nav.side --test nav-mobile --mobile
```

Within a test, `setWindowSize` with `1280x800` or `390x844` switches sizes
for layouts that change at a breakpoint. Assert what differs between sizes
(a menu button that appears, a column that moves below another) rather than
pixel positions.
)tr_skill"},
{"tr-selenium-testing/SKILL.md", R"tr_skill(---
name: tr-selenium-testing
description: Use when writing, reading or fixing Selenium IDE .side files for Tallowreach's runner (tr test --side), when choosing a command or locator for a step, or when running .side tests in a WebDriver browser (headless or headed Chrome, mobile emulation, Safari, Firefox or a Selenium Grid).
metadata:
  managed-by: tallowreach
  version: "3"
---

# Selenium IDE files for the Tallowreach runner

Tallowreach keeps every browser and phone test as a Selenium IDE project, a
JSON file ending in `.side`, that also opens in the Selenium IDE extension.

## The format as the runner reads it

```json
{
  "id": "8f0c...",
  "version": "2.0",
  "name": "cart",
  "url": "http://localhost:5173",
  "tests": [
    {
      "id": "1d2e...",
      "name": "cart-1",
      "commands": [
        {"id": "", "comment": "", "command": "open", "target": "/books/42", "targets": [], "value": ""},
        {"id": "", "comment": "", "command": "click", "target": "css=[data-testid=add-to-cart]",
         "targets": [["id=add", "id"]], "value": ""},
        {"id": "", "comment": "", "command": "assertText", "target": "css=.cart-count", "targets": [], "value": "1"}
      ]
    }
  ],
  "suites": [],
  "urls": ["http://localhost:5173"],
  "plugins": []
}
```

- Every key may be left out; missing ones take empty defaults and a new id.
  Unknown keys are dropped when Tallowreach writes the file back.
- `url` is the base address. An `open` target that starts with `/` is taken
  relative to it, and an address given on the command line replaces it.
- Commands run in list order. `target` is usually a locator, `value` the
  text to type or expect.
- `targets` lists alternative locators as `[locator, label]` pairs, tried in
  order after `target` when it does not match. Keep one or two good ones.
- A command whose name is empty or starts with `//` is skipped; use that to
  switch a step off with a reason in its `comment`.
- `${name}` in a target or value is replaced by a variable stored earlier
  (`store`, `storeText`, `executeScript`, ...).

Suites are kept but not used to choose tests; pick one test with `--test`.
The full command list is in `references/commands.md`, locators in
`references/locators.md`.

## The assertion rule

Every test ends by checking something the spec promises, and every check
comes from an expected result of a case (see `tr-spec-testing`).

- `assert...` stops the test at the first failure; `verify...` records the
  failure and goes on. Use `assert` for what later steps depend on and
  `verify` for independent checks at the end.
- Assertions retry until the run's time limit (5 s unless `timeout_secs` in
  `[test]` of `config.toml` says otherwise), so they tolerate late renders.
- Assert the text the person reads, not markup. Expected texts are compared
  after collapsing white space.
- A test with only `open` and `click` proves nothing; neither does asserting
  the text you just typed.

## Running in WebDriver browsers

By default Tallowreach starts a chromedriver that matches the installed
Chrome and runs headless. For other browsers, point it at a running
WebDriver server in `~/.tallowreach/config.toml`:

```toml
[test]
webdriver_url = "http://127.0.0.1:4444"   # safaridriver, geckodriver or a Selenium Grid
browser = "firefox"
timeout_secs = 8

[test.capabilities]
acceptInsecureCerts = true
```

| Browser | How |
|---|---|
| Chrome, headless or headed | default; `--headed` shows the window |
| Chrome, mobile emulation | `--mobile` (phone viewport, touch, mobile user agent) |
| Safari | run `safaridriver --port 4444` (enable it once with `safaridriver --enable`) |
| Firefox | run `geckodriver --port 4444` |
| Selenium Grid | the grid's address as `webdriver_url`; capabilities choose the node |

The capabilities table is merged into what Tallowreach sends (platform,
browser version, vendor options). Browsers differ in timing and visibility:
run the whole file in each one before trusting it there.
)tr_skill"},
{"tr-selenium-testing/references/commands.md", R"tr_skill(# Commands the runner supports

Each step is `command`, `target`, `value`. "Locator" means a locator text
(`references/locators.md`). Commands marked *web* do not run in a native app.

## Navigation and input

| Command | Target | Value | Does |
|---|---|---|---|
| open | address (relative to the base URL) | | loads the page; in a native app, opens a deep link |
| click, clickAt | locator | | clicks the element (coordinates are ignored) |
| doubleClick, doubleClickAt | locator | | double-clicks the element's centre |
| type | locator | text | clears the field, then types |
| sendKeys | locator | text | types without clearing; `${KEY_ENTER}`, `${KEY_TAB}` and the other `${KEY_...}` names press keys |
| select | locator of a `<select>` | `label=`, `value=`, `index=` or the label | picks an option; *web* |
| check, uncheck | locator | | sets a checkbox to the wanted state (clicks only when needed) |
| submit | locator | | submits the element's form; *web* |
| mouseOver | locator | | moves the pointer to the element; *web* |
| setWindowSize | `1280x800` | | resizes the window or the emulated viewport; *web* |
| back | | | goes back one page |
| pause | milliseconds | | waits; avoid it (see waits below) |

## Touch and phone

| Command | Target | Value | Does |
|---|---|---|---|
| tap | locator | | same as click |
| swipeLeft, swipeRight, swipeUp, swipeDown | locator or empty | pixels, `N%` or empty | one finger drags in that direction, across the element or across the middle of the screen |
| scrollDown, scrollUp | locator or empty | pixels, `N%` or empty | swipes so the content moves: scrollDown drags upwards |
| hideKeyboard | | | closes the on-screen keyboard |

Without a distance a swipe moves 150 pixels across an element, or half the
screen across the screen. `N%` is a share of the screen's width (horizontal)
or height (vertical). Touch commands need a touch target: `--mobile`, an
Android or iOS target; the remote Chrome tab cannot swipe.

## Scripts and variables

| Command | Target | Value | Does |
|---|---|---|---|
| store | text | name | stores the text |
| storeText | locator | name | stores the element's visible text |
| storeValue | locator | name | stores an input's value |
| storeAttribute | `locator@attribute` | name | stores the attribute, or null when absent |
| storeTitle | | name | stores the page title; *web* |
| storeXpathCount | XPath | name | stores the number of matches |
| executeScript, runScript | script | name or empty | runs JavaScript (`return ...;` gives the result) and stores the result; in a native app only `mobile: ...` commands |
| executeAsyncScript | script | name or empty | runs an asynchronous script; *web* |
| echo | text | | writes the text to the run's log |
| assert, verify | variable name | expected text | compares a stored variable once |

Stored values are used as `${name}` in later targets and values. A value
that is not a string is written as compact JSON, so `return 7;` then
`assert n 7` passes.

## Assertions

All of these retry until the run's time limit except where noted. Names with
`Not` assert the opposite. `verify...` twins behave the same but do not stop
the test.

| Command | Target | Value |
|---|---|---|
| assertText / verifyText, assertNotText / verifyNotText | locator | text (white space collapsed on both sides) |
| assertTitle / verifyTitle | expected title | |
| assertValue / verifyValue | locator | expected value |
| assertChecked / verifyChecked, assertNotChecked / verifyNotChecked | locator | |
| assertEditable / verifyEditable, assertNotEditable / verifyNotEditable | locator | (checked once) |
| assertElementPresent / verifyElementPresent | locator | (looked up once, with the usual lookup retries) |
| assertElementNotPresent / verifyElementNotPresent | locator | |
| assertSelectedValue, assertNotSelectedValue, assertSelectedLabel (and verify twins) | locator of a `<select>` | expected value or label; *web* |

## Waits

| Command | Target | Value |
|---|---|---|
| waitForElementPresent, waitForElementNotPresent | locator | limit in ms (default 15000) |
| waitForElementVisible, waitForElementNotVisible | locator | limit in ms |
| waitForElementEditable, waitForElementNotEditable | locator | limit in ms |
| waitForText | locator | expected text (waits up to 15 s) |

A wait fails with `timed out after <ms> ms waiting for ...`. Unlike an
assertion, a wait stops at once on an error that retrying cannot fix, such
as an invalid selector.

## Not supported

Commands outside these tables fail the step with an unknown-command error:
among them `if`/`while`/`times` control flow, `run` (calling another test),
`selectFrame`, `selectWindow`, drag and drop, `answerOnNextPrompt` and the
other dialog commands, and `storeEval`. Split such tests into simpler cases,
or use `executeScript` for what a script can do in the page.
)tr_skill"},
{"tr-selenium-testing/references/locators.md", R"tr_skill(# Locators

A locator names the element a step acts on, written as `prefix=value`.
Without a known prefix the default rule below applies.

## In a web page

| Locator | Finds |
|---|---|
| `id=save` | the element whose id is `save` |
| `name=email` | the element whose name is `email` |
| `css=form .primary` | a CSS selector |
| `xpath=//button[text()='Save']` | an XPath expression (everything after the first `=`) |
| `linkText=Sign in` | a link by its whole text (`link=` works too) |
| `partialLinkText=Sign` | a link whose text contains it |

Without a prefix:

- text starting with `//` or `(//` is XPath;
- text starting with `#`, `.` or `[` is a CSS selector as written;
- any other text is taken as an id: `submit` finds `id="submit"`.

Note that `class=btn` is not a class lookup in a web page; write
`css=.btn` instead.

Prefer a test id (`css=[data-testid=checkout]`), then an id, a name, a short
CSS selector, link text, and XPath last. Avoid positions (`nth-child`,
`(//div)[3]`) and generated class names.

## In a native app

| Locator | Finds |
|---|---|
| `accessibilityId=Log in` | the accessibility id (content-desc on Android, name on iOS) |
| `id=com.example:id/login` | a resource id (Android) or element id |
| `name=Log in` | the name attribute |
| `className=android.widget.Button` | every element of that class |
| `xpath=//*[@text='Log in']` | XPath over the element tree (slow on iOS) |
| `uiautomator=new UiSelector().text("Log in")` | Android UiAutomator |
| `predicate=label == "Log in"` | iOS predicate string |
| `classChain=**/XCUIElementTypeButton[`label == "Log in"`]` | iOS class chain |

Without a prefix, XPath text stays XPath and anything else is an
accessibility id, so a bare `Log in` works when the app labels its controls.

## Alternatives

A command's `targets` are tried after `target`, in order, until one matches,
all retried until the time limit; then the step fails with
`element "<target>" not found`.
)tr_skill"},
{"tr-appium-testing/SKILL.md", R"tr_skill(---
name: tr-appium-testing
description: Use when testing a native Android or iOS app, or the mobile web on a real phone, emulator or iOS Simulator, with Tallowreach's .side runner through Appium (UiAutomator2 or XCUITest), including setup checks, native locators, swipes, the back button, the keyboard and mobile scripts.
metadata:
  managed-by: tallowreach
  version: "2"
---

# Phone testing through Appium

Tallowreach runs the same Selenium IDE tests on phones by talking to an
Appium server, which drives Android through UiAutomator2 and iOS through
XCUITest. The cases still come first (`tr-spec-testing`); this skill covers
what is different on a phone.

## Check the set-up first

Most phone test failures are set-up failures. Before writing a step, confirm
each link of the chain and tell the person exactly what is missing:

1. The Appium server answers: `curl -s http://127.0.0.1:4723/status` returns
   a JSON object with `"ready": true`.
2. The driver is installed: `appium driver list --installed` shows
   `uiautomator2` for Android or `xcuitest` for iOS.
3. A device is there: `adb devices` lists an emulator or phone as `device`
   (not `unauthorized`), or `xcrun simctl list devices booted` shows a booted
   Simulator.
4. The app is installed or its package file exists, if you test a native app.

Installing and starting these is in `references/setup.md`. Do not install
SDKs, drivers or system images without asking the person first; they are
large and change their machine.

## Run a test

```
# native app, by package file or by installed id
tr test --target android --app build/app-debug.apk --side tests/tallowreach/login.side
tr test --target ios --device "iPhone 15" --app com.example.shop --side tests/tallowreach/login.side

# mobile web in the phone's browser (Chrome on Android, Safari on iOS)
tr test --target android https://staging.example.com "the menu opens"
```

`--appium <url>` points at another server (default
`http://127.0.0.1:4723`). `--device` names the device or Simulator; iOS
Simulators need one. Give `--app` or `--browser`, not both.

## Read the element tree before writing steps

A native screen has no HTML. Ask the session for its page source (the
element tree as XML) with a one-step probe test, or open the app in Appium
Inspector, and pick locators from what is really there:

- accessibility ids first (`accessibilityId=Log in`): they are stable and
  also help people using screen readers;
- Android resource ids (`id=com.example:id/login`) next;
- `uiautomator=` (Android) or `predicate=`/`classChain=` (iOS) for text
  matches;
- XPath last: it is slow, especially on iOS.

If a control has no accessibility id, say so; adding one to the app is often
the right fix, and better than an XPath on its position.

## How native apps differ from pages

- There is no address bar: `open` with a target opens a deep link, and an
  empty `open` is skipped. Start each test from a known screen, for example
  by restarting the app (`references/phone-commands.md`).
- Only `mobile: ...` scripts run; `executeScript` with JavaScript fails.
- `select`, `submit`, `mouseOver`, `setWindowSize`, `storeTitle` and the
  select assertions are for web pages only.
- Text fields keep the keyboard open, and it may cover the next button: use
  `hideKeyboard` after typing.
- Lists scroll: an element below the fold is not found until you scroll to
  it with `scrollDown` (or a `mobile: scroll` script).
- `back` presses the system back button on Android; iOS has none, so tap the
  app's own back button instead.

## Mobile web on a phone

Without `--app` the test runs in the phone's browser and behaves like a web
test: CSS and XPath locators, JavaScript in `executeScript`, `open` with
addresses. Touch commands work, and the keyboard still covers fields. Use
this for what the phone's real browser does differently; for layout alone,
`--mobile` in headless Chrome is quicker.

## Known pitfalls

- Animations make the first lookups fail; the runner retries until the time
  limit, but long transitions need a `waitForElementVisible`.
- Permission dialogs (location, notifications) belong to the system, not the
  app. Grant permissions up front with capabilities
  (`appium:autoGrantPermissions` on Android) or tap the dialog's button by its
  text.
- A fresh Simulator or emulator is slow on first launch: the first session
  may take a minute. Do not read that as a failure.
- Two tests must not share state by accident: a signed-in session survives
  between tests unless the app is reset (`references/setup.md`).
- Screenshots of a phone run show the device screen; use them to explain a
  failure to the person rather than guessing from the error text.
)tr_skill"},
{"tr-appium-testing/references/phone-commands.md", R"tr_skill(# Phone commands and mobile scripts

## Built-in commands

| Command | Target | Value | On a phone |
|---|---|---|---|
| tap | locator | | taps the element (same as click) |
| swipeLeft, swipeRight | locator or empty | pixels, `N%` or empty | drags one finger sideways across the element, or across the middle of the screen |
| swipeUp, swipeDown | locator or empty | pixels, `N%` or empty | drags up or down |
| scrollDown | locator or empty | distance | drags upwards so the content scrolls down |
| scrollUp | locator or empty | distance | drags downwards so the content scrolls up |
| hideKeyboard | | | closes the on-screen keyboard; tries the keys Done, Search, Return, Go and Next when a plain close does not work |
| back | | | system back button on Android; browser back in mobile web |
| open | deep link or empty | | opens the link in the app; empty does nothing |
| type, sendKeys | locator | text | types into a field; `${KEY_ENTER}` presses the keyboard's enter key |

Distances: without a value 150 pixels across an element or half the screen
across the screen; `40%` is that share of the screen's width for sideways
swipes and of its height for up and down. In Safari on an iPhone, screen
swipes go through `mobile: dragFromToForDuration`.

## Mobile scripts

`executeScript` with a target of the form `mobile: <name> {json}` calls an
Appium extension command. The JSON object is optional; it must be valid JSON
and nothing may follow it. Store the result by giving a variable name as the
value.

```json
{"command": "executeScript", "target": "mobile: scroll {\"direction\": \"down\"}", "value": ""}
```

### Android (UiAutomator2)

| Script | Arguments | Use |
|---|---|---|
| `mobile: shell` | `{"command": "pm", "args": ["clear", "com.example"]}` | run an adb shell command (the server needs `--allow-insecure adb_shell`) |
| `mobile: startActivity` | `{"intent": "com.example/.MainActivity"}` | open a screen directly |
| `mobile: activateApp` / `mobile: terminateApp` | `{"appId": "com.example"}` | bring the app to the front, or stop it |
| `mobile: clearApp` | `{"appId": "com.example"}` | wipe the app's data for a clean start |
| `mobile: scrollGesture` | `{"left": 0, "top": 300, "width": 1000, "height": 1200, "direction": "down", "percent": 1.0}` | scroll a region |
| `mobile: clickGesture` | `{"x": 200, "y": 800}` | tap a point |
| `mobile: pressKey` | `{"keycode": 4}` | press a key (4 is back, 66 is enter) |
| `mobile: getCurrentActivity` | | which screen is showing |

### iOS (XCUITest)

| Script | Arguments | Use |
|---|---|---|
| `mobile: launchApp` / `mobile: terminateApp` | `{"bundleId": "com.example.shop"}` | start or stop the app |
| `mobile: activateApp` | `{"bundleId": "com.example.shop"}` | bring it to the front |
| `mobile: scroll` | `{"direction": "down"}` or `{"toVisible": true, "elementId": ...}` | scroll the screen or to an element |
| `mobile: swipe` | `{"direction": "left"}` | one swipe |
| `mobile: tap` | `{"x": 100, "y": 200}` | tap a point |
| `mobile: alert` | `{"action": "accept"}` | accept or dismiss a system alert |
| `mobile: hideKeyboard` | `{"keys": ["Done"]}` | close the keyboard with a given key |
| `mobile: setPasteboard` | `{"content": "text"}` | put text on the clipboard |
| `mobile: deepLink` | `{"url": "shop://cart", "bundleId": "com.example.shop"}` | open a link in the app |

Scripts that need an element take its id; get one from a lookup in a script
of your own rather than hard-coding it. Prefer built-in commands where they
exist: they retry and report in the run like every other step.
)tr_skill"},
{"tr-appium-testing/references/setup.md", R"tr_skill(# Appium set-up

Ask the person before installing anything below; point them to the step
they are missing instead of doing it all.

## Server and drivers

```
npm install -g appium
appium driver install uiautomator2     # Android
appium driver install xcuitest         # iOS, macOS only
appium                                 # listens on http://127.0.0.1:4723
```

`appium driver doctor uiautomator2` (or `xcuitest`) lists what is missing on
the machine. Start the server with `--allow-insecure adb_shell` only when a
test needs `mobile: shell`.

## Android emulator

Needs the Android SDK with `platform-tools`, `emulator` and a system image,
and `ANDROID_HOME` set.

```
sdkmanager "system-images;android-34;google_apis;x86_64"
avdmanager create avd -n pixel -k "system-images;android-34;google_apis;x86_64" -d pixel_7
emulator -avd pixel &
adb wait-for-device
```

A real phone works too: enable developer options and USB debugging, connect
it and accept the prompt, then check `adb devices`.

## iOS Simulator

Needs Xcode on macOS. List and boot a device, then pass its name:

```
xcrun simctl list devices available
xcrun simctl boot "iPhone 15"
tr test --target ios --device "iPhone 15" --app build/Shop.app --side ...
```

Real iPhones need signing for the WebDriverAgent; follow the XCUITest
driver's documentation and expect the person to do the signing.

## What Tallowreach sends

| Capability | Value |
|---|---|
| `platformName` | `Android` or `iOS` |
| `appium:automationName` | `UiAutomator2` or `XCUITest` |
| `appium:app` | the app package path, made absolute, when `--app` names a file |
| `appium:appPackage` / `appium:bundleId` | `--app` as given when it is an installed app's id (has a dot, no slash, no package extension) |
| `browserName` | mobile web: `--browser`, else Chrome on Android and Safari on iOS |
| `appium:deviceName` | `--device`, when given |

Anything in `[test.capabilities]` of `~/.tallowreach/config.toml` is added
on top and wins over these values, for example:

```toml
[test.capabilities]
"appium:autoGrantPermissions" = true
"appium:newCommandTimeout" = 300
```

## Resetting state

- `appium:noReset = true` keeps the app's data between sessions (faster,
  but tests see each other's leftovers); `appium:fullReset = true`
  reinstalls the app every time (slow, clean).
- For a clean start inside one run, stop the app and clear its data with a
  mobile script (`mobile: clearApp` on Android; on iOS terminate and
  relaunch, or reinstall).
- `adb emu kill` and `xcrun simctl erase "iPhone 15"` reset a whole device;
  only do that with the person's consent.
)tr_skill"},
}};

const std::array<ShippedDigest, kDigestCount> kDigests{{
    {"tr-spec-testing", "SKILL.md", 2, "ad76f6f0e7a22927a402ebfad409fd162c257f10fd0d5065ed07dcac6db0f9f5"},
    {"tr-spec-testing", "references/case-template.md", 2, "71e070136cb88ad06b87f87734103d79c3600ef62e29e0c31c607eae9c23e8e5"},
    {"tr-spec-testing", "references/coverage-report.md", 2, "9cacd5ed554294edf2051b6d6bad2dc9702fcd20e9b3fda063a37d549cfb9dda"},
    {"tr-web-testing", "SKILL.md", 5, "0e6864c1721a10a6f91e8ad3dd10e2b667a06c9338ea6c185a5cf932d16a859d"},
    {"tr-web-testing", "references/web-recipes.md", 5, "b2b3a9d263a980b80f7db8d5934a55a17467769230864fea70cca66954b05638"},
    {"tr-selenium-testing", "SKILL.md", 3, "014f9704acbe3d3e929c0011498f510063f2bcb74d4f02d58dfe0024261ee42e"},
    {"tr-selenium-testing", "references/commands.md", 3, "dd5265c5f57cc8027d82961f50bc3c0cc7111cd9964bc55c701090cc7b8e20ca"},
    {"tr-selenium-testing", "references/locators.md", 3, "b421c1bda1a15f3e2b0409b2df8bb3f5f4e36a66f985799a59d1626e84fecc2f"},
    {"tr-appium-testing", "SKILL.md", 2, "38781d7d75b5e63aeeaf05004e8d206914a22c6f86200ae2818a351944273fad"},
    {"tr-appium-testing", "references/phone-commands.md", 2, "4418dcb63fee3a1206eafef1cc2c644b008aaa2e125cf4045d15c81ea798023f"},
    {"tr-appium-testing", "references/setup.md", 2, "7c6aad8ccdb95e3a5d092575e8e87ba725f56534fb5c5b5b158bff44e44396f1"},
}};
// clang-format on

}  // namespace tr_core::bundled_skills::detail
