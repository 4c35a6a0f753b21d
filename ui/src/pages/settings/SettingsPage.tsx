// Settings: twelve sections in a fixed order; only the selected one exists, so each reads its data
// afresh when it is entered.
import { useState, type ComponentType } from 'react';
import { PageHeader } from '../../components/PageHeader';
import { CertificateSettings } from './CertificateSettings';
import { DescriptorSettings } from './DescriptorSettings';
import { DiagnosticsSettings } from './DiagnosticsSettings';
import {
  AboutSettings,
  AppearanceSettings,
  GeneralSettings,
  PrivacySettings,
  RulesSummarySettings,
  ShortcutSettings,
} from './InfoSections';
import { ProxySettings } from './ProxySettings';
import { StorageSettings } from './StorageSettings';
import { ThresholdSettings } from './ThresholdSettings';

export const SETTINGS_SECTIONS: [string, ComponentType][] = [
  ['General', GeneralSettings],
  ['Appearance', AppearanceSettings],
  ['Capture', ThresholdSettings],
  ['Certificates', CertificateSettings],
  ['Proxy', ProxySettings],
  ['Rules', RulesSummarySettings],
  ['gRPC', DescriptorSettings],
  ['Storage', StorageSettings],
  ['Privacy', PrivacySettings],
  ['Shortcuts', ShortcutSettings],
  ['Diagnostics', DiagnosticsSettings],
  ['About', AboutSettings],
];

export function SettingsPage() {
  const [selected, setSelected] = useState('General');
  const Section = SETTINGS_SECTIONS.find(([name]) => name === selected)?.[1] ?? GeneralSettings;
  return (
    <div className="flex h-full flex-col overflow-hidden">
      <PageHeader title="Settings" />
      <div className="flex min-h-0 flex-1">
        <nav className="w-48 shrink-0 border-r border-slate-200 bg-white p-2" aria-label="Settings sections">
          {SETTINGS_SECTIONS.map(([name]) => (
            <button
              key={name}
              type="button"
              aria-current={name === selected ? 'page' : undefined}
              className={`block w-full rounded-md px-3 py-2 text-left text-sm ${
                name === selected ? 'bg-brand-50 font-medium text-brand-700' : 'text-slate-600 hover:bg-slate-50'
              }`}
              onClick={() => setSelected(name)}
            >
              {name}
            </button>
          ))}
        </nav>
        <div className="flex-1 overflow-auto p-6" data-testid="settings-section">
          <Section key={selected} />
        </div>
      </div>
    </div>
  );
}
