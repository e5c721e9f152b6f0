// The forms' check of names against the same table as the program's readers.
import { describe, expect, test } from "vitest";
import { blankName } from "../../src/names";
import { INVISIBLE_NAMES, VISIBLE_NAMES } from "../names";

describe("blankName", () => {
  test.each(INVISIBLE_NAMES)("%s is blank", (_, name) => expect(blankName(name)).toBe(true));
  test.each(VISIBLE_NAMES)("%s is a name", (_, name) => expect(blankName(name)).toBe(false));
});
