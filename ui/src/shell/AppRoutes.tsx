import { Route, Routes } from 'react-router-dom';
import { AppLayout } from './AppLayout';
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

export function AppRoutes() {
  return (
    <Routes>
      <Route element={<AppLayout />}>
        <Route index element={<HomePage />} />
        <Route path="traffic" element={<TrafficWorkspacePage />} />
        <Route path="composer" element={<ComposerPage />} />
        <Route path="rules" element={<RulesPage />} />
        <Route path="sessions" element={<SessionsPage />} />
        <Route path="performance" element={<PerformancePage />} />
        <Route path="journey" element={<JourneyPage />} />
        <Route path="diagnosis" element={<DiagnosisPage />} />
        <Route path="ai-assistant" element={<AssistantPage />} />
        <Route path="settings" element={<SettingsPage />} />
      </Route>
    </Routes>
  );
}
