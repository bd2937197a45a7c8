import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import { startHarness, type Harness, type OpenedPage } from './support/browser';
import { mainWindow, storeReady } from './support/mainWindow';

let harness: Harness;
beforeAll(async () => {
  harness = await startHarness();
});
afterEach(() => harness.reset());
afterAll(() => harness.close());

const profile = (vocabulary: string[]) => ({ value: { version: 1, user: 'Alex', language_bias: 'Büro', vocabulary } });

async function openVocabulary(vocabulary: string[], clock = false) {
  const p = await harness.open('/index.html', { bridge: mainWindow({ profile_load: profile(vocabulary) }), clock });
  await storeReady(p);
  await p.page.getByRole('button', { name: 'Wörterbuch', exact: true }).click();
  await p.page.getByRole('heading', { name: 'Wörterbuch', level: 1 }).waitFor();
  return p;
}

const terms = (p: OpenedPage) => p.page.locator('.vocabulary-term').allTextContents();
const saves = (p: OpenedPage) => p.argsOf('profile_save');
const addDialog = (p: OpenedPage) => p.page.getByRole('dialog', { name: 'Begriff hinzufügen' });

describe('vocabulary view', () => {
  it('lists the newest first, as text, and searches in any letter case', async () => {
    const p = await openVocabulary(['Talvero', 'Müller & Söhne', '<b onmouseover="window.__x=1">fett</b>']);
    expect(await terms(p)).toEqual(['<b onmouseover="window.__x=1">fett</b>', 'Müller & Söhne', 'Talvero']);
    expect(await p.page.locator('.vocabulary-list b').count()).toBe(0);
    const search = p.page.getByRole('searchbox', { name: 'Begriff suchen' });
    await search.fill('MÜL');
    expect(await terms(p)).toEqual(['Müller & Söhne']);
    expect(await p.page.locator('.vocabulary-view [role="status"]').textContent()).toBe('1 Treffer');
    await search.fill('zzz');
    await p.page.getByText('Keine Treffer für zzz.').waitFor();
  });

  it('shows the empty state', async () => {
    const p = await openVocabulary([]);
    expect((await p.page.locator('.vocabulary-list .empty-state').innerText()).replace(/\n+/g, '\n')).toBe(
      'Noch keine Begriffe.\nLeg oben mit \u201E+ Begriff" los.',
    );
  });

  it('adds a trimmed term and refuses a case-only duplicate, saving once 250 ms after the last change', async () => {
    const p = await openVocabulary(['Talvero'], true);
    await p.page.getByRole('button', { name: 'Begriff', exact: true }).click();
    const input = p.page.getByRole('textbox', { name: 'Begriff', exact: true });
    await p.page.clock.runFor(20);
    expect(await input.evaluate((e) => e === document.activeElement)).toBe(true);
    expect(await input.getAttribute('placeholder')).toBe('Zum Beispiel ein Name oder Fachwort');
    const add = p.page.getByRole('button', { name: 'Hinzufügen' });
    expect(await add.isDisabled()).toBe(true);
    await input.fill('  ');
    expect(await add.isDisabled()).toBe(true);
    await input.fill('TALVERO');
    await input.press('Enter');
    expect(await addDialog(p).count()).toBe(1);
    expect(await input.inputValue()).toBe('TALVERO');
    await input.fill('  Kubernetes ');
    await add.click();
    await addDialog(p).waitFor({ state: 'detached' });
    await p.page.getByRole('button', { name: 'Begriff', exact: true }).click();
    await input.fill('Grafana');
    await input.press('Enter');
    expect(await terms(p)).toEqual(['Grafana', 'Kubernetes', 'Talvero']);
    await p.page.clock.runFor(249);
    expect(await saves(p)).toEqual([]);
    await p.page.clock.runFor(1);
    await expect.poll(() => saves(p)).toEqual([
      { profile: { version: 1, user: 'Alex', language_bias: 'Büro', vocabulary: ['Talvero', 'Kubernetes', 'Grafana'] } },
    ]);
  });

  it('closes the add dialog and forgets its text on Escape, the backdrop and "Abbrechen"', async () => {
    const p = await openVocabulary([]);
    const input = p.page.getByRole('textbox', { name: 'Begriff', exact: true });
    const close = [
      () => p.page.keyboard.press('Escape'),
      () => p.page.mouse.click(600, 20),
      () => p.page.getByRole('button', { name: 'Abbrechen' }).click(),
    ];
    for (const closing of close) {
      await p.page.getByRole('button', { name: 'Begriff', exact: true }).click();
      expect(await input.inputValue()).toBe('');
      await input.fill('halb');
      await closing();
      await addDialog(p).waitFor({ state: 'detached' });
    }
    expect(await terms(p)).toEqual([]);
  });

  it('renames in the edit mode; a clash with another term changes nothing; the pencil moves the mode', async () => {
    const p = await openVocabulary(['Alpha', 'Beta', 'Gamma']);
    await p.page.getByRole('button', { name: '\u201EBeta" bearbeiten' }).first().click();
    const edit = (t: string) => p.page.getByRole('textbox', { name: `Begriff \u201E${t}" ändern` });
    expect(await edit('Beta').evaluate((e) => e === document.activeElement)).toBe(true);
    await p.page.locator('.vocabulary-item', { hasText: 'Alpha' }).getByRole('button', { name: '\u201EAlpha" bearbeiten' }).click();
    expect(await edit('Beta').count()).toBe(0);
    await edit('Alpha').fill('gamma');
    await edit('Alpha').press('Enter');
    expect(await terms(p)).toEqual(['Gamma', 'Beta', 'Alpha']);
    await p.page.getByRole('button', { name: '\u201EGamma" bearbeiten' }).first().press('Enter');
    await edit('Gamma').fill('Delta');
    await p.page.getByRole('button', { name: 'Speichern' }).click();
    expect(await terms(p)).toEqual(['Delta', 'Beta', 'Alpha']);
    // Escape and a focus that leaves the row end the mode without a change.
    await p.page.getByRole('button', { name: '\u201EBeta" bearbeiten' }).first().click();
    await edit('Beta').fill('Epsilon');
    await edit('Beta').press('Escape');
    await p.page.getByRole('button', { name: '\u201EBeta" bearbeiten' }).first().click();
    await edit('Beta').fill('Epsilon');
    await p.page.getByRole('searchbox', { name: 'Begriff suchen' }).focus();
    expect(await edit('Beta').count()).toBe(0);
    expect(await terms(p)).toEqual(['Delta', 'Beta', 'Alpha']);
    await expect.poll(async () => (await saves(p)).at(-1)?.profile).toMatchObject({ vocabulary: ['Alpha', 'Beta', 'Delta'] });
  });

  it('removes a term after its question', async () => {
    const p = await openVocabulary(['Alpha', 'Beta']);
    await p.page.getByRole('button', { name: '\u201EAlpha" entfernen' }).click();
    const question = p.page.getByRole('dialog', { name: 'Begriff entfernen?' });
    expect(await question.textContent()).toContain('\u201EAlpha" wird aus deinem Vokabular entfernt.');
    await p.page.getByRole('button', { name: 'Entfernen', exact: true }).click();
    expect(await terms(p)).toEqual(['Beta']);
    await expect.poll(async () => (await saves(p)).at(-1)?.profile).toMatchObject({ vocabulary: ['Beta'] });
  });

  it('keeps a pending term and the words another window learned meanwhile', async () => {
    const p = await openVocabulary(['Alpha', 'Beta'], true);
    await p.page.getByRole('button', { name: '\u201EBeta" entfernen' }).click();
    await p.page.getByRole('button', { name: 'Entfernen', exact: true }).click();
    await p.page.getByRole('button', { name: 'Begriff', exact: true }).click();
    await p.page.getByRole('textbox', { name: 'Begriff', exact: true }).fill('Neu');
    await p.page.keyboard.press('Enter');
    // A correction in the correction window learned "Grüsse" and wrote the profile.
    await p.setResponse('profile_load', profile(['Alpha', 'Beta', 'Grüsse']));
    await p.emit('profile:changed');
    await expect.poll(() => terms(p)).toEqual(['Grüsse', 'Neu', 'Alpha']);
    await p.page.clock.runFor(250);
    await expect.poll(async () => (await saves(p)).map((s) => (s.profile as { vocabulary: string[] }).vocabulary)).toEqual([
      ['Alpha', 'Neu', 'Grüsse'],
    ]);
  });
});
