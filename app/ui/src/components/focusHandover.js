// Keeps the keyboard where the user left it when the page takes the focused control away. A
// focused control that is disabled or removed drops the focus to the document, from where the
// next Tab lands on whatever comes first; a disabled control gets the focus back once it is
// enabled again, a removed one hands it to the control shown in its place. The focus is moved
// only while it is still lost because of that control: a control the user reaches meanwhile
// keeps it.
import { onBeforeUnmount, onBeforeUpdate, onMounted, onUpdated } from 'vue';

// `handovers`: [control, successor] pairs of template refs, the successor being the control that
// takes the place of a removed one. Call from a component's setup; its own updates drive it.
export function useFocusHandover(handovers) {
  let held = null;   // [control, successor] and the element that had the focus before the update
  let owed = null;   // the template ref that gets the focus once it can take it
  let from = null;   // the element whose loss made it owed

  const focusLost = () => {
    const focused = document.activeElement;
    return !focused || focused === document.body || focused === document.documentElement
      || focused === from;
  };

  function forget() {
    owed = null;
    from = null;
  }

  function settle() {
    if (!owed) return;
    if (!focusLost()) {
      forget();
      return;
    }
    const target = owed.value;
    if (!target || !target.isConnected || target.disabled) return;
    forget();
    target.focus();
  }

  onBeforeUpdate(() => {
    const focused = document.activeElement;
    const pair = handovers.find(([control]) => control.value && control.value === focused);
    held = pair ? { pair, element: focused } : null;
  });

  onUpdated(() => {
    if (held) {
      const { pair: [control, successor], element } = held;
      held = null;
      if (!element.isConnected) {
        owed = successor;
        from = element;
      } else if (element.disabled) {
        owed = control;
        from = element;
      }
    }
    settle();
  });

  // Any other control the user focuses meanwhile ends the claim. The lost control itself may be
  // told of the focus again while the engine still holds it (the window coming back to the front).
  const onFocusIn = (event) => {
    if (event.target !== from) forget();
  };
  onMounted(() => document.addEventListener('focusin', onFocusIn));
  onBeforeUnmount(() => document.removeEventListener('focusin', onFocusIn));
}
