import { create } from '@bufbuild/protobuf';
import { describe, expect, it } from 'vitest';
import { TeamMetadataListSchema, TeamMetadataSchema, type TeamMetadataList } from '$gen/stintra/timing/v1/timing_pb';
import { effectiveTeams, TeamDirectory, teamMatcher } from './teams';

const team = (id: string, keywords: string[], priority = 0, primaryColor = '#111111', isOverride = false) =>
  create(TeamMetadataSchema, { id, name: id, keywords, priority, primaryColor, isOverride });

describe('team metadata', () => {
  const apex = team('apex', ['Apex'], 10, '#d62828');
  const blue = team('blue', ['bluewave', 'blue wave'], 5, '#1d4ed8');
  const broad = team('broad', ['a'], 1);

  it.each([
    ['a keyword in the driver name, any case', ['APEX Racer 1', 'Porsche'], 'apex'],
    ['a keyword in the car name', ['Ann', 'Blue Wave 911'], 'blue'],
    ['the highest priority of several', ['Apex bluewave', ''], 'apex'],
    ['a low-priority team when nothing else matches', ['Sam', 'Ferrari'], 'broad'],
    ['nobody', ['Tom', 'BMW'], undefined],
  ])('finds %s', (_name, texts, want) => {
    const match = teamMatcher([broad, blue, apex, team('empty', ['  '], 99)]);
    expect(match(...texts)?.id).toBe(want);
    expect(match(...texts)?.id).toBe(want); // memoised answers stay right
  });

  it('lets an override replace the global entry with the same id', () => {
    const override = team('apex', ['apex'], 20, '#111827', true);
    const teams = effectiveTeams({ global: [apex, blue], overrides: [override] });
    expect(teams.map((t) => [t.id, t.primaryColor])).toEqual([
      ['apex', '#111827'],
      ['blue', '#1d4ed8'],
    ]);
  });

  it('asks again with the held version and keeps its copy when unchanged', async () => {
    const asked: string[] = [];
    const answers: TeamMetadataList[] = [
      create(TeamMetadataListSchema, { global: [apex], version: 'v1' }),
      create(TeamMetadataListSchema, { version: 'v1', unchanged: true }),
      create(TeamMetadataListSchema, { global: [blue], version: 'v2' }),
    ];
    const dir = new TeamDirectory<string>(async (scope, ifVersion) => {
      asked.push(`${scope} ${ifVersion}`);
      return answers.shift()!;
    });
    expect((await dir.matcher('org:1', 'org:1'))('Apex')?.id).toBe('apex');
    expect((await dir.matcher('org:1', 'org:1'))('Apex')?.id).toBe('apex');
    expect((await dir.matcher('org:1', 'org:1'))('Apex')).toBeUndefined();
    expect(asked).toEqual(['org:1 ', 'org:1 v1', 'org:1 v1']);
  });
});
