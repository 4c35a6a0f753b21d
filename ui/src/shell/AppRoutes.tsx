// The routed pages, each inside the shell and inside an error boundary of its own.
import type { ReactNode } from 'react';
import { Route, Routes, useLocation } from 'react-router-dom';
import { AppLayout } from './AppLayout';
import { NotFoundPage } from './NotFoundPage';
import { PageErrorBoundary } from './PageErrorBoundary';
import { TrafficWorkspacePage } from '../pages/traffic/TrafficWorkspacePage';
import { HomePage } from '../pages/home/HomePage';
import { SettingsPage } from '../pages/settings/SettingsPage';
import { PerformancePage } from '../pages/performance/PerformancePage';
import { JourneyPage } from '../pages/journey/JourneyPage';
import { ComposerPage } from '../pages/composer/ComposerPage';
import { SessionsPage } from '../pages/sessions/SessionsPage';
import { DiagnosisPage } from '../pages/diagnosis/DiagnosisPage';
import { AssistantPage } from '../pages/assistant/AssistantPage';
import { RulesPage } from '../pages/rules/RulesPage';

/** A page's failure stays on that page; going to another page starts with a fresh boundary. */
function Guarded({ children }: { children: ReactNode }) {
  const { pathname } = useLocation();
  return <PageErrorBoundary key={pathname}>{children}</PageErrorBoundary>;
}

export function AppRoutes() {
  return (
    <Routes>
      <Route element={<AppLayout />}>
        <Route index element={<Guarded><HomePage /></Guarded>} />
        <Route path="traffic" element={<Guarded><TrafficWorkspacePage /></Guarded>} />
        <Route path="composer" element={<Guarded><ComposerPage /></Guarded>} />
        <Route path="rules" element={<Guarded><RulesPage /></Guarded>} />
        <Route path="sessions" element={<Guarded><SessionsPage /></Guarded>} />
        <Route path="performance" element={<Guarded><PerformancePage /></Guarded>} />
        <Route path="journey" element={<Guarded><JourneyPage /></Guarded>} />
        <Route path="diagnosis" element={<Guarded><DiagnosisPage /></Guarded>} />
        <Route path="ai-assistant" element={<Guarded><AssistantPage /></Guarded>} />
        <Route path="settings" element={<Guarded><SettingsPage /></Guarded>} />
        <Route path="*" element={<NotFoundPage />} />
      </Route>
    </Routes>
  );
}
