export function filterTerms(terms: string[], query: string): string[] {
  const q = query.trim().toLowerCase();
  if (q === '') return terms;
  return terms.filter((term) => term.toLowerCase().includes(q));
}

/** A term as the texts quote it: „term" (U+201E … U+0022). */
export const enclosed = (term: string) => `\u201E${term}"`;
