import { Search } from 'lucide-react';
import './SearchField.css';

type SearchFieldProps = { label: string; value: string; onChange: (query: string) => void };

/** A search box whose placeholder is also its accessible name. */
export function SearchField({ label, value, onChange }: SearchFieldProps) {
  return (
    <label className="search-field">
      <Search size={15} aria-hidden />
      <input
        type="search"
        placeholder={label}
        aria-label={label}
        value={value}
        onChange={(e) => onChange(e.target.value)}
      />
    </label>
  );
}
