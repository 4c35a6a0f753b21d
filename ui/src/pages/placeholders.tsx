// Pages whose views arrive in later work: each route exists and says plainly what is missing.
import { EmptyState } from '../components/EmptyState';
import { PageHeader } from '../components/PageHeader';

function Placeholder({ title, subtitle }: { title: string; subtitle?: string }) {
  return (
    <div className="flex h-full flex-col overflow-hidden">
      <PageHeader title={title} subtitle={subtitle} />
      <div className="flex-1 overflow-auto p-6">
        <EmptyState title={`${title} is not available yet`} description="This page is still being built." />
      </div>
    </div>
  );
}

export const HomePage = () => <Placeholder title="Home" subtitle="Capture → Inspect → Analyze → Diagnose → Fix" />;
export const ComposerPage = () => <Placeholder title="Composer" subtitle="Build, send, and replay API requests" />;
export const SessionsPage = () => <Placeholder title="Sessions" subtitle="Save, open, and manage captures" />;
export const PerformancePage = () => <Placeholder title="Performance" subtitle="Real captured traffic and timing data — nothing here is invented." />;
export const JourneyPage = () => <Placeholder title="Journey" subtitle="Reconstruct a sequence of related network activity from real captured traffic" />;
export const DiagnosisPage = () => <Placeholder title="Diagnosis" subtitle="Evidence-based findings from locally captured traffic — never sent anywhere, never fabricated." />;
export const AssistantPage = () => <Placeholder title="AI Assistant" subtitle="Local, rule-based analysis over captured traffic — never sent anywhere" />;
export const SettingsPage = () => <Placeholder title="Settings" />;
