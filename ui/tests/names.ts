// Names that show as nothing, refused like empty ones by the program's readers
// and by the forms; and names that show something, however little.
export const INVISIBLE_NAMES: [string, string][] = [
  ["empty", ""],
  ["spaces and a tab", "  \t"],
  ["ideographic space", "\u3000"],
  ["zero-width space U+200B", "\u200b"],
  ["Hangul filler U+3164", "\u3164"],
  ["word joiner U+2060", "\u2060"],
  ["byte order mark U+FEFF", "\ufeff"],
  ["soft hyphen U+00AD", "\u00ad"],
  ["zero-width joiner and non-joiner", "\u200d\u200c"],
  ["right-to-left override U+202E", "\u202e"],
  ["Hangul choseong and jungseong fillers", "\u115f\u1160"],
  ["halfwidth Hangul filler U+FFA0", "\uffa0"],
  ["blank Braille cell U+2800", "\u2800"],
  ["variation selector U+FE0F", "\ufe0f"],
  ["tag space U+E0020", "\u{e0020}"],
  ["a mix with spaces", " \u200b \u3164\u2060\t"],
  ["a control character", "\u0001"],
];

export const VISIBLE_NAMES: [string, string][] = [
  ["a letter", "a"],
  ["a letter after a zero-width space", "\u200ba"],
  ["a letter after the Hangul filler", "\u3164x"],
  ["a Hangul syllable", "\ud55c"],
  ["an emoji", "🎮"],
  ["a lone combining accent", "\u0301"],
  ["a full stop", "."],
];
