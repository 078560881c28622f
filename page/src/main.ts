import './style.css';
import { REFRESH_MS, startStatusPage } from './app';

const page = startStatusPage(document);
void page.refresh();
setInterval(() => void page.refresh(), REFRESH_MS);
