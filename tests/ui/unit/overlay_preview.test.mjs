// The overlay's sample lines follow the player's languages.
import { test } from 'node:test';
import assert from 'node:assert/strict';

const { previewLines } = await import(new URL('../../../ui/assets/views/main/settings/overlay.js', import.meta.url));
const t = (key, vars) => vars.defaultValue;
const first = (lines) => [lines[0].primary, lines[0].secondary];

test('the teammate line reads in the player language, with the partner language beneath it', () => {
  const cases = [
    ['German player, Spanish partner', { own: 'de', partner: 'es' }, ['Zwei Gegner hinter der Mauer links!', '¡Dos enemigos detrás del muro a la izquierda!']],
    // Both the same: the line beneath is in another language, never the same sentence twice.
    ['both German', { own: 'de', partner: 'de' }, ['Zwei Gegner hinter der Mauer links!', 'Two enemies behind the wall on the left!']],
    ['both English', { own: 'en', partner: 'en' }, ['Two enemies behind the wall on the left!', '¡Dos enemigos detrás del muro a la izquierda!']],
    ['a regional code', { own: 'pt-BR', partner: 'fr' }, ['Dois inimigos atrás do muro à esquerda!', 'Deux ennemis derrière le mur à gauche !']],
    ['Traditional Chinese', { own: 'zh-Hant', partner: 'ja' }, ['左邊牆後有兩個敵人！', '左の壁の後ろに敵が二人！']],
    ['languages without samples', { own: 'vi', partner: 'th' }, ['Two enemies behind the wall on the left!', '¡Dos enemigos detrás del muro a la izquierda!']],
    ['no languages', {}, ['Two enemies behind the wall on the left!', '¡Dos enemigos detrás del muro a la izquierda!']],
  ];
  for (const [name, langs, want] of cases) assert.deepEqual(first(previewLines(t, langs)), want, name);
  // The player's own line is the other way round.
  const own = previewLines(t, { own: 'de', partner: 'ja' })[1];
  assert.deepEqual([own.speaker, own.primary, own.secondary], ['You', '了解、右から回り込む。', 'Verstanden, ich flankiere von rechts.']);
});
