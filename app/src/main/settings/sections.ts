export type SettingsSection = 'aufnahme' | 'modell' | 'feedback' | 'system';
