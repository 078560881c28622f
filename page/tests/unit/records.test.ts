import { describe, expect, it } from 'vitest';
import { actionLabel, displayName, isAppBlock, pick, sceneName } from '../../src/records';

describe('app blocks', () => {
  it.each([
    [{ targetType: 'app', action: 'closed' }, true],
    [{ targetType: 'APP', action: 'Detected' }, true],
    [{ targetType: 'app', action: '' }, true],
    [{ targetType: 'app' }, true],
    [{ target_type: 'App', action: 'killed' }, true],
    [{ targetType: 'app', action: 'abandoned' }, false],
    [{ targetType: 'app', action: 'ABANDONED' }, false],
    [{ targetType: 'agent', action: 'abandoned' }, false],
    [{ targetType: 'agent', action: 'closed' }, false],
    [{ targetType: 'website', action: 'closed' }, false],
    [{ action: 'closed' }, false],
    [{ target_type: 'agent', targetType: 'app', action: 'closed' }, false],
  ])('%j → %s', (event, expected) => {
    expect(isAppBlock(event)).toBe(expected);
  });
});

describe('display names', () => {
  it.each([
    [{ targetName: 'Slack', raw_value: 'slack' }, 'Slack'],
    [{ target_name: 'Discord', targetName: 'Slack' }, 'Discord'],
    [{ targetName: '', raw_value: 'steam_osx' }, 'steam_osx'],
    [{ raw_value: 'steam_osx' }, 'steam_osx'],
    [{ targetName: '', rawValue: 'steam_osx' }, 'Blocked app'],
    [{}, 'Blocked app'],
  ])('%j → %s', (event, expected) => {
    expect(displayName(event)).toBe(expected);
  });
});

describe('action labels', () => {
  it.each([
    ['closed', 'Blocked'],
    ['Blocked', 'Blocked'],
    ['KILLED', 'Blocked'],
    ['', 'Blocked'],
    ['detected', 'Detected'],
    ['DETECTED', 'Detected'],
    ['abandoned', 'Abandoned'],
    ['paused', 'Paused'],
    ['rate-limited', 'Rate-limited'],
  ])('%s → %s', (action, expected) => {
    expect(actionLabel(action)).toBe(expected);
  });
});

describe('snake-case keys', () => {
  it('reads the snake-case key before the camel-case one', () => {
    expect(pick({ can_quit: false, canQuit: true }, 'can_quit', 'canQuit')).toBe(false);
    expect(pick({ can_quit: null, canQuit: true }, 'can_quit', 'canQuit')).toBe(true);
    expect(pick({ canQuit: true }, 'can_quit', 'canQuit')).toBe(true);
    expect(pick(null, 'can_quit', 'canQuit')).toBeUndefined();
  });

  it('takes the scene name from the status first, then the session', () => {
    expect(sceneName({ scene_name: 'Status' }, { scene_name: 'Snake', sceneName: 'Camel' })).toBe('Status');
    expect(sceneName({ sceneName: 'Stored scene' }, { scene_name: 'Snake', sceneName: 'Camel' })).toBe('Snake');
    expect(sceneName({}, { sceneName: 'Camel' })).toBe('Camel');
    expect(sceneName({}, {})).toBe('');
  });
});
