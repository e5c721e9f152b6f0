import { describe, expect, test } from "vitest";
import { categoriesInUse, groupSummary, joinArgs, limitChars, nameFromPath, newGroup, splitArgs } from "../../src/pages/launcher/logic";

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

  test("any list of arguments joins to a text that splits back to exactly that list", () => {
    // [arguments, how the editor shows them]
    const cases: [string[], string][] = [
      [['{"k":1}'], '"{\\"k\\":1}"'],
      [['a"b c'], '"a\\"b c"'],
      [["C:\\x\\"], '"C:\\\\x\\\\"'],
      [["\\"], '"\\\\"'],
      [['\\"'], '"\\\\\\""'],
      [['"'], '"\\""'],
      [['""'], '"\\"\\""'],
      [["--title=Ärger 🎮"], '"--title=Ärger 🎮"'],
      [["tab\there", "new\nline", "nb\u00a0sp"], '"tab\there" "new\nline" "nb\u00a0sp"'],
      [["", " ", "plain"], '"" " " plain'],
      [[], ""],
    ];
    for (const [args, text] of cases) {
      expect(joinArgs(args), JSON.stringify(args)).toBe(text);
      expect(splitArgs(joinArgs(args)), JSON.stringify(args)).toEqual(args);
    }
    // Typed by hand: a backslash before anything but a quote or a backslash is kept.
    expect(splitArgs("C:\\dir\\file --x=\\n")).toEqual(["C:\\dir\\file", "--x=\\n"]);
    expect(splitArgs('say \\"hi\\"')).toEqual(["say", '"hi"']);
  });

  test("names are cut at 60 characters counted as code points, not UTF-16 units", () => {
    const emoji = "🎮".repeat(61);
    expect([...limitChars(emoji, 60)].length).toBe(60);
    expect(limitChars("🎮".repeat(60), 60)).toBe("🎮".repeat(60));
    expect(limitChars("e\u0301".repeat(31), 60)).toBe("e\u0301".repeat(30));
    expect(limitChars("short", 60)).toBe("short");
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
