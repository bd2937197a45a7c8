// A year of heavy dictation as history_load answers it: 100,000 entries (about 13.9 MB of
// JSON), oldest first as the file holds them, German and English, a few seconds each.
const WORDS = [
  'Bitte', 'schick', 'mir', 'den', 'Bericht', 'bis', 'morgen', 'früh', 'danke', 'und', 'das',
  'Angebot', 'für', 'Kunden', 'prüfen', 'Termin', 'the', 'meeting', 'notes', 'are', 'ready',
];

export function historySeed(count = 100_000): unknown[] {
  const start = Date.UTC(2025, 4, 21, 6, 0, 0);
  const span = 365 * 86_400_000;
  const entries = [];
  let random = 1;
  for (let i = 0; i < count; i++) {
    const ms = start + Math.floor((i * span) / count);
    let text = '';
    while (text.length < 64) {
      random = (random * 1103515245 + 12345) & 0x7fffffff;
      text += (text ? ' ' : '') + WORDS[random % WORDS.length];
    }
    entries.push({
      ts: `${new Date(ms).toISOString().slice(0, 19)}Z`,
      text,
      lang: i % 3 ? 'German' : 'English',
      duration_s: 4.2,
    });
  }
  return entries;
}
