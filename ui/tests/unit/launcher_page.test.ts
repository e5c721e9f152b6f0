import { describe, expect, test } from "vitest";
import { categoriesInUse, groupSummary, joinArgs, nameFromPath, newGroup, splitArgs } from "../../src/pages/launcher/logic";

describe("launcher page rules", () => {
  test("arguments split on white space outside quotes, and join back to the same list", () => {
    const cases: [string, string[]][] = [
      ['--scene "Just Chatting"', ["--scene", "Just Chatting"]],
      ['""', [""]],
      ['a "" b', ["a", "", "b"]],
      ['--name="two words"x', ["--name=two wordsx"]],
      ["  spaced \t out  ", ["spaced", "out"]],
      ["", []],
    ];
    for (const [text, args] of cases) {
      expect(splitArgs(text), text).toEqual(args);
      expect(splitArgs(joinArgs(args)), text).toEqual(args);
    }
    expect(joinArgs(["--scene", "Just Chatting", ""])).toBe('--scene "Just Chatting" ""');
  });

  test("a chosen file names the app without its folder and a final launcher, script, shortcut or AppImage extension", () => {
    expect(nameFromPath("/usr/share/applications/com.obsproject.Studio.desktop")).toBe("com.obsproject.Studio");
    expect(nameFromPath("/home/me/Apps/Stream Deck.AppImage")).toBe("Stream Deck");
    expect(nameFromPath("/home/me/go.SH")).toBe("go");
    expect(nameFromPath("/home/me/Site.url")).toBe("Site");
    expect(nameFromPath("/usr/bin/obs")).toBe("obs");
    expect(nameFromPath("/opt/tool.sh.bak")).toBe("tool.sh.bak");
  });

  test("categories in use come in the offered order, with Other for none; groups name removed apps", () => {
    expect(categoriesInUse([{ category: "Chat" }, { category: "" }, { category: "Streaming" }, { category: "Chat" }, { category: "Mine" }])).toEqual([
      "Streaming",
      "Chat",
      "Other",
      "Mine",
    ]);
    const apps = [{ id: "a", name: "OBS" }, { id: "b", name: "Discord" }] as any[];
    expect(groupSummary({ ...newGroup(0), app_ids: ["a", "gone", "b"] }, apps)).toBe("OBS → removed app → Discord");
  });
});
