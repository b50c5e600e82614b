// How the components reach the one page that App made.
import { inject } from 'vue';

export const pageKey = Symbol('page');

export function usePage() {
  return inject(pageKey);
}
