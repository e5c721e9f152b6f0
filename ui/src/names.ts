// Names the user types for profiles, automations, apps, launch groups and
// platforms. A name that would show as nothing is refused like an empty one,
// by the program's readers and by the forms alike.

// White space, control characters and characters that show nothing on their
// own: default-ignorable ones (soft hyphen, zero-width space and joiners,
// direction marks, word joiner, variation selectors, tags, U+FEFF), the Hangul
// fillers and the blank Braille cell.
const BLANK =
  /^[\s\p{Cc}\u00AD\u034F\u061C\u115F\u1160\u17B4\u17B5\u180B-\u180F\u200B-\u200F\u202A-\u202E\u2060-\u206F\u2800\u3164\uFE00-\uFE0F\uFEFF\uFFA0\uFFF0-\uFFF8\u{1BCA0}-\u{1BCA3}\u{1D173}-\u{1D17A}\u{E0000}-\u{E0FFF}]*$/u;

/** Whether a name would show as nothing: empty, or only spaces and invisible characters. */
export const blankName = (name: string): boolean => BLANK.test(name);
