// Unicode character classes that safe names need, without a Unicode
// library: sorted tables of code point ranges, searched by bisection.
//
//   unicode_is_format        general category Cf
//   unicode_is_letter_or_mark  categories L* and M*, the Hangul fillers aside
#pragma once

#include <cstdint>

// 1 when `code` is a format character (general category Cf: U+00AD, U+200B
// to U+200F, U+2060 to U+2064, U+FEFF, the tag characters and the rest),
// else 0.
int unicode_is_format(uint32_t code);

// 1 when `code` is a letter (L*) or a combining mark (M*), else 0. The
// Hangul fillers U+115F, U+1160, U+3164 and U+FFA0 are letters that show as
// nothing and do not count; unassigned code points between two code points
// of the class count with them.
int unicode_is_letter_or_mark(uint32_t code);
