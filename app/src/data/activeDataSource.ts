// The data source the main window's store uses: the mock until the bootstrap finds the shell.
import { mockDataSource } from './mockDataSource';
import type { DataSource } from './types';

let active: DataSource = mockDataSource;

export function activeDataSource(): DataSource {
  return active;
}

export function setActiveDataSource(source: DataSource): void {
  active = source;
}
