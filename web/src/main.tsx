import { createRoot } from 'react-dom/client';
import './styles.css';
import { App } from './App';
import { page_entry } from './helpers';
import { open_bridge } from './bridge';
import { DashboardWall, DashboardWindowFrame, PanelsBoard } from './screens/dashboards';

// The socket opens while React sets up the first render.
open_bridge();
const entry = page_entry(window.location.search);
const root = createRoot(document.getElementById('root')!);

if (entry.kind === 'main') {
  root.render(<App />);
} else if (entry.kind === 'pages') {
  root.render(
    <DashboardWindowFrame>
      <DashboardWall names={entry.pages} />
    </DashboardWindowFrame>,
  );
} else {
  root.render(
    <DashboardWindowFrame>
      <div className="wall">
        <PanelsBoard />
      </div>
    </DashboardWindowFrame>,
  );
}
