// The ten line icons of the page, drawn on a 24-unit grid and scaled to the size asked.
export {
  Download,
  FolderOpen,
  LoaderCircle,
  Pause,
  Play,
  Plus,
  RefreshCw,
  Search,
  TriangleAlert,
  Unlink,
} from 'lucide-react';
