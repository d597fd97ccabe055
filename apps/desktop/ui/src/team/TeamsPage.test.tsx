import {describe, expect, it} from "vitest";
import {renderToStaticMarkup} from "react-dom/server";
import {CollectionRow, TeamsView} from "./TeamsPage";
import type {Collection, Team} from "./model";

const team: Team = {
  id: "t1",
  name: "Web",
  role: "admin",
  members: [
    {id: "a", name: "Ann", role: "admin", this_device: true, last_sync_at: null, last_error: null},
    {id: "b", name: "Bob", role: "member", this_device: false, last_sync_at: null, last_error: null},
  ],
  backup: {dir: "~/Nextcloud/Backups", last_at: null, last_error: null},
};
const former: Team = {...team, id: "t2", name: "Old", role: null};
const docs: Collection = {id: "docs", title: "Docs", files: 2, bytes: 2048, author: "Ann", pending: false};

const page = (phone: boolean) =>
  renderToStaticMarkup(
    <TeamsView teams={[team, former]} loadError={null} phone={phone} adding={true} onAdding={() => undefined} onChanged={async () => undefined} />,
  );

describe("the phone's Team screen", () => {
  // What only the desktop shows, and what both show, of the same teams.
  it.each([
    ["the backup block", 'aria-label="Backup"', false],
    ["Turn off", ">Turn off<", false],
    ["Show recovery key", ">Show recovery key<", false],
    ["the restore", "Restore from a backup", false],
    ["the library's add form", 'aria-label="Folder or file to add"', false],
    ["forgetting a former team", "Remove from this computer", false],
    ["the members' remove buttons", 'aria-label="Remove Bob"', true],
    ["the invite", ">Invite link<", true],
    ["Sync now", ">Sync now<", true],
    ["the library search", 'aria-label="Search the team library"', true],
    ["joining", ">Join<", true],
  ])("%s", (_, mark, onPhone) => {
    expect(page(false)).toContain(mark);
    expect(page(true).includes(mark)).toBe(onPhone);
  });

  it("lists library collections without a remove button", () => {
    const row = (phone: boolean) =>
      renderToStaticMarkup(<CollectionRow collection={docs} phone={phone} busy={false} onRemove={() => undefined} />);
    expect(row(false)).toContain('aria-label="Remove Docs"');
    expect(row(true)).not.toContain("Remove");
    expect(row(true)).toContain("2 files · 2.0 KB · by Ann");
  });
});
